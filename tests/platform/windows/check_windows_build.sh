#!/bin/sh
# Compiles and links the Windows side of the platform layer with mingw-w64, with the warnings the
# project uses, so Windows code cannot rot while we build and test on Linux.
# Usage: check_windows_build.sh <source dir> <output dir>
set -eu

source_dir=$1
output_dir=$2
cxx=${TESSALY_MINGW_CXX:-x86_64-w64-mingw32-g++}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "error: $cxx not found; install mingw-w64 (scripts/install-deps does)" >&2
    exit 1
fi

mkdir -p "$output_dir"

# Usage: link <output name> <sources...>
link() {
    name=$1
    shift
    "$cxx" -std=c++20 \
        -Wall -Wextra -Wpedantic -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual \
        -Wshadow -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough -Werror \
        -I "$source_dir/src" \
        "$@" \
        -static -static-libgcc -static-libstdc++ \
        -lcrypt32 -lbcrypt -lole32 -loleaut32 -lwbemuuid -lshell32 -lwer \
        -o "$output_dir/$name"
    echo "linked $output_dir/$name"
}

link platform_check.exe "$source_dir"/src/platform/*.cpp "$source_dir"/src/platform/windows/*.cpp \
    "$source_dir"/tests/platform/windows/platform_check.cpp
# The restart helper, on the same platform layer.
link tessaly-updater.exe "$source_dir"/src/platform/*.cpp "$source_dir"/src/platform/windows/*.cpp \
    "$source_dir"/src/updater/*.cpp
