"""Scene builders, measures and sampling shapes shared by the tests, the
benchmarks and the demo:

    from sorvel_scenes import measure, scenes
"""
