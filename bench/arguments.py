"""The command line of the benchmark scripts, read with the standard library
alone, so that --help and the refusals work before the set-up: a parser that
refuses in one line, a build directory without the programs a benchmark runs
too, and the number types their options take."""

from __future__ import annotations

import argparse
import math
import pathlib


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        self.exit(2, f"{self.prog}: {message} (--help lists the options)\n")

    def check_built(self, option: str, directory: str, *programs: str) -> None:
        """Refuses the build directory that `option` names unless it holds
        `programs` (paths in it, each named for its CMake target): a fresh
        clone has none."""
        missing = [program for program in programs if not (pathlib.Path(directory) / program).is_file()]
        if missing:
            targets = " ".join(pathlib.PurePath(program).name for program in missing)
            self.error(f"{option} {directory} has no {', '.join(missing)}: "
                       f"build the CMake target{'s' * (len(missing) > 1)} {targets} first")


def above(least: int):
    """The type of a whole number above `least`; 0 and up for any `least`
    below 0."""
    wanted = f"a whole number above {least}" if least >= 0 else "a whole number of 0 or more"

    def whole(text: str) -> int:
        if not (text.isascii() and text.isdigit()) or int(text) <= least:
            raise argparse.ArgumentTypeError(f"{wanted}, not {text!r}")
        return int(text)

    return whole


def finite(text: str, allowed, wanted: str) -> float:
    """`text` as a finite number for which allowed(number) holds."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and allowed(value)):
        raise argparse.ArgumentTypeError(f"{wanted}, not {text!r}")
    return value


def positive(text: str) -> float:
    """The type of a finite number above 0."""
    return finite(text, lambda value: value > 0, "a number above 0")


def not_negative(text: str) -> float:
    """The type of a finite number of 0 or more."""
    return finite(text, lambda value: value >= 0, "a number of 0 or more")
