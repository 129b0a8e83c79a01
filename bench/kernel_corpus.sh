#!/usr/bin/env bash
# The Linux 6.1 corpus of bench/corpus.sh; prints its repository's path.
exec "$(dirname "$0")/corpus.sh" linux
