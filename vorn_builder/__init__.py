"""Installs and configures a toolchain for running language models locally under ~/.vorn."""

__version__ = "0.1.0"
