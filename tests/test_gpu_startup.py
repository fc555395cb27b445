"""The GPU start-up as Python callers meet it: the device line once per
start-up, again after on_exit and after a failed Vulkan step; a Vulkan
failure is a RuntimeError and a later call succeeds; no device ends the
process with the CUDA error report."""
import pytest

REUSE = "[Sorvel] Reusing active CUDA device: 0"


def test_device_line_once_per_start_up(subprocess_python):
    proc = subprocess_python(
        """
        import sys
        import Sorvel_DP
        sim = Sorvel_DP.simulator
        def mark(text):
            sys.stdout.flush(); print(text, flush=True)
        mark("first")
        sim.set_parameter("IPC_k", 1.0)
        mark("second")
        sim.set_parameter("IPC_k", 2.0)
        Sorvel_DP.pattern_helper.find_nearest_edge((0.0, 0.0))
        mark("on_exit")
        sim.on_exit()
        mark("after")
        sim.get_all_solver()
        mark("end")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["first", REUSE, "second", "on_exit", "after", REUSE, "end"]


def test_vulkan_failure_raises_and_a_later_call_succeeds(subprocess_python):
    proc = subprocess_python(
        """
        import os
        import Sorvel_DP
        sim = Sorvel_DP.simulator
        os.environ["VK_ICD_FILENAMES"] = os.environ["VK_DRIVER_FILES"] = "/nonexistent/icd.json"
        for attempt in range(2):
            try:
                sim.set_parameter("IPC_k", 1.0)
            except RuntimeError as e:
                print("raised:", e, flush=True)
        del os.environ["VK_ICD_FILENAMES"], os.environ["VK_DRIVER_FILES"]
        sim.set_parameter("IPC_k", 1.0)
        sim.set_parameter("IPC_k", 2.0)
        print("ok", flush=True)
        """
    )
    assert proc.returncode == 0, proc.stderr
    raised = "raised: Vulkan error: vkCreateInstance(&createInfo, nullptr, &instance)"
    # The device choice is repeated with the Vulkan step until both succeed.
    assert proc.stdout.splitlines() == [REUSE, raised, REUSE, raised, REUSE, "ok"]


@pytest.mark.parametrize("visible", ["", "-1"])
def test_no_device_ends_the_process_with_the_report(subprocess_python, visible):
    proc = subprocess_python(
        "import Sorvel_DP\nSorvel_DP.pattern_helper.find_nearest_edge((0.0, 0.0))\nprint('unreachable')",
        env={"CUDA_VISIBLE_DEVICES": visible},
    )
    assert proc.returncode == 1
    assert "unreachable" not in proc.stdout
    lines = proc.stderr.splitlines()
    assert lines[0] == "CUDA Error: no CUDA-capable device is detected"
    assert lines[1].startswith("File: ") and lines[1].endswith("gpu_startup.cpp")
    assert lines[2].startswith("Line: ") and lines[2][6:].isdigit()
