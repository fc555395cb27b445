#version 450
// Fan-triangle vertex: pixel position to clip space without a vertical flip
// (framebuffer row r holds pixel-space y in [r, r + 1)), sign passed flat.
layout(location = 0) in vec2 inPosition;
layout(location = 1) in int inSign;

layout(push_constant) uniform Target {
  float width;
  float height;
} target;

layout(location = 0) flat out int outSign;

void main() {
  gl_Position = vec4(2.0 * inPosition.x / target.width - 1.0, 2.0 * inPosition.y / target.height - 1.0, 0.0, 1.0);
  outSign = inSign;
}
