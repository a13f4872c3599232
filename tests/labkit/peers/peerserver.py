"""What the lab's TCP servers share: the accept loop, with TLS from a test
certificate where a peer serves HTTPS, and the heads of requests and answers."""

import socket
import ssl
import threading

REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 400: "Bad Request", 401: "Unauthorized",
           404: "Not Found", 500: "Internal Server Error"}
HEAD_LIMIT = 65536
BODY_LIMIT = 1 << 20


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
    _accept_forever(_listen(port, backlog), handle, tls)


def serve_in_background(port, handle, tls=None, backlog=64):
    """As serve, on a thread of its own; returns once the port listens."""
    server = _listen(port, backlog)
    threading.Thread(target=_accept_forever, args=(server, handle, tls), daemon=True).start()


def _listen(port, backlog):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", port))
    server.listen(backlog)
    return server


def _accept_forever(server, handle, tls):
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
    """A request's head, up to its blank line (with whatever of the body came
    with it); None when the client ends before it or sends more than
    HEAD_LIMIT bytes without one."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece or len(data) > HEAD_LIMIT:
            return None
        data += piece
    return data


def read_request(conn):
    """A request's head (without its blank line) and its body, as long as its
    Content-Length says; None when the client ends before either is whole or
    the body is longer than BODY_LIMIT."""
    data = read_head(conn)
    if data is None:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(header(head, "Content-Length") or 0)
    if length > BODY_LIMIT:
        return None
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            return None
        body += piece
    return head, body[:length]


def request_line(head):
    return head.split(b"\r\n", 1)[0].decode("latin-1")


def header(head, name):
    """The value of the first header field called `name` (in any case) of a
    request's head, or None."""
    for line in head.split(b"\r\n")[1:]:
        field, _, value = line.decode("latin-1").partition(":")
        if field.strip().lower() == name.lower():
            return value.strip()
    return None


def answer_head(status, headers, length):
    """The head of an answer of `length` body bytes that closes the connection."""
    head = f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
    for name, value in headers.items():
        head += f"{name}: {value}\r\n"
    head += f"Content-Length: {length}\r\nConnection: close\r\n\r\n"
    return head.encode("utf-8")
