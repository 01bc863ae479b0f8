#!/usr/bin/env bash
# editor-test.sh <test program> <work folder> <cycles>: runs the plug-in editor tests under an Xvfb of
# their own; the screenshot lands in <work folder>/editor.png.
set -euo pipefail
program="$1"; work="$2"; cycles="$3"
mkdir -p "$work"
export ORVEK_PLUGIN_CYCLES="$cycles" ORVEK_PLUGIN_SCREENSHOT="$work/editor.png"
exec bash "$(dirname "$0")/../Support/with-xvfb.sh" "$program" --gtest_filter='PluginEditor*.*'
