#!/bin/sh
echo "no benchmarks yet" >&2
