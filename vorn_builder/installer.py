"""Placeholder: filled in with the package's installer operations."""
