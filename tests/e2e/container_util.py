"""Shared helpers of the container end-to-end tests."""
import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("APPCLASS_SOURCE",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
MAKER = os.path.join(SOURCE, "tests", "fixtures", "container", "make_container.py")
SAMPLE = os.path.join(SOURCE, "tests", "fixtures", "container", "sample_library.txt")


def tool(name):
    build = os.environ.get("APPCLASS_BUILD")
    if not build:
        raise unittest.SkipTest("APPCLASS_BUILD not set (run through ctest)")
    return os.path.join(build, "tools", "libpack", name)


def build_phrases():
    """The phrases this build was configured with, from its CMake cache.

    Only the tests read them: the independent maker needs them, and the
    tests look for them in everything the programs print."""
    cache = os.path.join(os.environ["APPCLASS_BUILD"], "CMakeCache.txt")
    found = {}
    with open(cache, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"(APPCLASS_FIXED_PHRASE|APPCLASS_LIBRARY_PHRASE):\w+=(.*)$", line.rstrip("\n"))
            if m:
                found[m.group(1)] = m.group(2).encode()
    return found["APPCLASS_FIXED_PHRASE"], found["APPCLASS_LIBRARY_PHRASE"]


def make_independent(plain_path, out_path, *options, library=None):
    """A container made with python zlib + openssl enc, none of our code."""
    fixed, lib = build_phrases()
    env = dict(os.environ)
    env["CONTAINER_FIXED_PHRASE"] = fixed.decode()
    env["CONTAINER_LIBRARY_PHRASE"] = (library if library is not None else lib).decode()
    subprocess.run(["python3", MAKER, *options, plain_path, out_path], env=env, check=True)
