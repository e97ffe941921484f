"""Placeholder: filled in with the package's reporter operations."""
