"""Builds velmo.abi3.so with the project's CMake build and hands it to
setuptools as the one extension module of the wheel (stable ABI, cp39)."""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.join(ROOT, "build", "wheel")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVELMO_BUILD_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ])
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs.
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 1)]
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "velmo_py", *jobs])
        dest = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(build_dir, "velmo.abi3.so"), dest)


setup(
    ext_modules=[Extension("velmo", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp39"}},
)
