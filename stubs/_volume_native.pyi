# Type information for the volume bindings; grows with the volume client.
