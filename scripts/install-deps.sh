#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What `olmix collect` and its tests need beyond a C++ compiler, CMake and
# GoogleTest: toml++, utfcpp and libmosquitto to build it, the mosquitto broker and
# its command-line clients to test it. Installs those that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh libtomlplusplus-dev libutfcpp-dev libmosquitto-dev mosquitto mosquitto-clients nats-server
