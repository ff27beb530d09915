"""Build of the Python package: setuptools drives CMake for the extension
module quorvant.commerce._core and installs it with the package's Python
files. Offline, with Debian's packages:

    python3 -m pip install --no-build-isolation .

Build options (environment variables):
    QUORVANT_PYTHON_STANDINS=OFF  leave out quorvant.models, .parser and
                                  .relevance, for hosts that bring their own
    QUORVANT_BUILD_JOBS=N         parallel compile jobs (default 4)
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text).group(1)


def standins():
    return os.environ.get("QUORVANT_PYTHON_STANDINS", "ON").upper() not in ("OFF", "0", "NO", "FALSE")


class CMakeBuild(build_ext):
    """Configures a Release tree of the project with only what the module
    needs, builds the module, and copies it where setuptools expects it."""

    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DQUORVANT_BUILD_TESTS=OFF", "-DQUORVANT_BUILD_BENCH=OFF", "-DQUORVANT_BUILD_PYTHON=ON",
                f"-DQUORVANT_PYTHON={sys.executable}",
                f"-DQUORVANT_PYTHON_TREE={tree / 'python'}",
            ],
            check=True,
        )  # fmt: skip
        jobs = os.environ.get("QUORVANT_BUILD_JOBS", "4")
        subprocess.run(["cmake", "--build", str(tree), "--target", "quorvant_python", "-j", jobs], check=True)
        built = next((tree / "python" / "quorvant" / "commerce").glob("_core*.so"))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


py_modules = ["quorvant.models", "quorvant.parser", "quorvant.relevance"] if standins() else []
# One build folder per choice, so that stand-ins built before are not installed.
BUILD_BASE = "build/pip" if standins() else "build/pip-host"
(ROOT / BUILD_BASE).mkdir(parents=True, exist_ok=True)  # egg_base must exist

setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["quorvant.commerce", "quorvant.commerce.distributed"],
    py_modules=py_modules,
    package_data={"quorvant.commerce": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("quorvant.commerce._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
