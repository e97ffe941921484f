"""Placeholder: filled in with the package's bootstrap operations."""
