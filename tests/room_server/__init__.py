"""The aioquic test room server and the helpers that start it from tests."""
