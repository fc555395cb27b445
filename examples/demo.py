"""A first look at Sorvel_DP: what the module offers and which backend it was
built for. Run with: python3 examples/demo.py"""
import Sorvel_DP


def main():
    print(Sorvel_DP.__doc__.strip())
    print("version:", Sorvel_DP.__version__)
    Sorvel_DP.print_test()
    for name in ("geometry", "pattern_helper", "simulator"):
        cls = getattr(Sorvel_DP, name)
        methods = [m for m in vars(cls) if not m.startswith("_")]
        print(f"{name}: {', '.join(methods) if methods else '(no methods yet)'}")


if __name__ == "__main__":
    main()
