"""What the lab's TCP servers share: the accept loop, with TLS from a test
certificate where a peer serves HTTPS, and the heads of requests and answers."""

import socket
import ssl
import threading

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 401: "Unauthorized", 404: "Not Found",
           500: "Internal Server Error"}
HEAD_LIMIT = 65536


def tls_context(cert, key):
    """A server context for a certificate and its key (PEM files)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def serve(port, handle, tls=None, backlog=64):
    """Accepts connections on every address at `port` for ever, each on a
    thread of its own: the handshake first when `tls` is a context, then
    handle(connection). The connection is closed afterwards; a network or
    handshake error just ends it."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(backlog)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=_serve_one, args=(conn, handle, tls), daemon=True).start()


def _serve_one(conn, handle, tls):
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        handle(conn)
    except OSError:  # ssl.SSLError among them
        pass
    finally:
        conn.close()


def read_head(conn):
    """A request's head, up to its blank line; None when the client ends
    before it or sends more than HEAD_LIMIT bytes without one."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > HEAD_LIMIT:
            return None
        data += piece
    return data


def request_line(head):
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def answer_head(status, headers, length):
    """The head of an answer of `length` body bytes that closes the connection."""
    head = f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
    for name, value in headers.items():
        head += f"{name}: {value}\r\n"
    head += f"Content-Length: {length}\r\nConnection: close\r\n\r\n"
    return head.encode("utf-8")
