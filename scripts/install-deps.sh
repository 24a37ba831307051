#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the project needs beyond a C++ compiler, CMake and GoogleTest:
# OpenSSL for the link's TLS (and its `openssl` command, which makes the
# tests' certificates); toml++, utfcpp and libmosquitto to build `olmix
# collect`, the mosquitto broker, its command-line clients and nats-server to
# test it. Installs those that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-install.sh libssl-dev openssl libtomlplusplus-dev libutfcpp-dev libmosquitto-dev mosquitto \
  mosquitto-clients nats-server
