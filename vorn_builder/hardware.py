"""Placeholder: filled in with the package's hardware operations."""
