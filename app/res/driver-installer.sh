#!/bin/sh
# Carried as the driver installer (resource BIN 105) by builds that are given no installer of their
# own. It installs nothing.
exit 0
