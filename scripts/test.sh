#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# with AddressSanitizer and UndefinedBehaviorSanitizer, then with
# ThreadSanitizer (the tests labelled no_tsan left out, each with its reason
# beside it in the tests' CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset test
cmake --workflow --preset tsan
