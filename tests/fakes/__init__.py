# Local stand-ins for the outside services the server talks to (127.0.0.1 only).
