"""The README's example block, pasted into a fresh interactive interpreter
as a user pastes it: it prints what the README says (the vertex count, then
the lowest point of the panel hanging from its two held corners) among the
module's per-pass lines, and raises nothing."""
import re
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def example_block():
    text = README.read_text()
    section = text[text.index("## Example"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_prints_what_the_readme_says(subprocess_python):
    # The interactive interpreter ends a compound statement only at a blank
    # line: without one after the loop, the loop and the print are one
    # SyntaxError and nothing runs.
    done = subprocess_python(example_block(), env={"OMP_NUM_THREADS": "4"}, timeout=300, interactive=True)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "Error" not in done.stderr, done.stderr
    lines = done.stdout.splitlines()
    result = [m for m in map(re.compile(r"^(\d+) vertices; lowest point in 1 s: (\S+)$").match, lines) if m]
    assert len(result) == 1, lines[-5:]
    vertices, lowest = int(result[0].group(1)), float(result[0].group(2))
    assert vertices == 809
    # A 40 cm panel swinging down from one side passes hanging straight
    # down: it reaches a little below 40 cm (woven cloth stretches a few
    # percent under its weight), and no further.
    assert -0.40 * 1.10 < lowest < -0.40 * 0.97, lowest
    assert any(line.startswith("iter = ") for line in lines)
