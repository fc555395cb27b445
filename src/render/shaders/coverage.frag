#version 450
// Writes the fan triangle's sign; additive blending sums it per pixel.
layout(location = 0) flat in int inSign;
layout(location = 0) out float outCoverage;

void main() {
  outCoverage = float(inSign);
}
