"""What only the "PNCG" step does (the checks shared with "PCG" are the table
in test_pcg.py): its first frame from rest lowers the incremental potential,
and a frame of length 0 moves nothing."""
import numpy as np
import pytest

import Sorvel_DP
import scenes
from test_pcg import MASS, SPACING, panel, upload, world, local

sim = Sorvel_DP.simulator
GRAVITY = np.array([0.0, 0.0, -9.8])


@pytest.fixture(autouse=True)
def back_to_explicit():
    yield
    sim.set_solver("Explicit")


def lumped_masses(cloth):
    """Area x density / 3 at each corner of every triangle, from the pattern."""
    v = cloth["vertices"].astype(np.float64)
    t = cloth["triangles"]
    area = 0.5 * np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1)
    m = np.zeros(len(v))
    for k in range(3):
        np.add.at(m, t[:, k], area * cloth["mass"] / 3)
    return m


def potential(x, cloth, held, dt):
    """Phi(x) = 1/2 sum m |x - x~|^2 + dt^2 sum 1/2 (4000 / L0) (L - L0)^2 over
    the uploaded edges, x~ = x0 + g dt^2 for the free vertices of a sheet at
    rest (held vertices target where they are)."""
    x = x.astype(np.float64)
    x0 = cloth["vertices"].astype(np.float64)
    target = np.where(held[:, None], x0, x0 + GRAVITY * dt * dt)
    m = lumped_masses(cloth)
    inertia = 0.5 * np.sum(m[~held] * np.sum((x - target)[~held] ** 2, axis=1))
    e = cloth["edges"]
    rest = np.linalg.norm(x0[e[:, 0]] - x0[e[:, 1]], axis=1)
    length = np.linalg.norm(x[e[:, 0]] - x[e[:, 1]], axis=1)
    springs = np.sum(0.5 * (4000.0 / rest) * (length - rest) ** 2)
    return inertia + dt * dt * springs


@pytest.mark.parametrize("dt", [1.0 / 30, 1.0 / 240])
def test_first_frame_from_rest_lowers_the_incremental_potential(dt):
    cloth = panel()
    held = np.zeros(len(cloth["vertices"]), bool)
    held[[0, 5]] = True
    cloth["fixed_vertices"][held] = 1.0
    upload("PNCG", cloth)
    before = potential(cloth["vertices"], cloth, held, dt)
    sim.update(dt)
    after = potential(local(), cloth, held, dt)
    assert after < before


def test_frame_of_length_zero_moves_nothing():
    cloth = panel()
    upload("PNCG", cloth)
    for _ in range(2):
        sim.update(1.0 / 240)
    x, p = world(), local()
    sim.update(0.0)
    assert np.isfinite(local()).all()
    np.testing.assert_array_equal(local(), p)
    np.testing.assert_array_equal(world(), x)
    sim.update(1.0 / 240)  # the velocities it kept carry on
    assert (local()[:, 2] < p[:, 2]).all()
