"""What a PKCS#11 module shows without a PIN: each token's label and the labels of its public
objects (a key pair's public half and certificate usually carry the private key's label). For
the message that a --sign-pkcs11-key names no key: it lists what is there.

Run as `python3 pkcs11.py MODULE` (in a process of its own, under the runner's
time limit: a module is a library of its maker's, and may hang); prints one line a token:
"TOKEN: LABEL, LABEL". Never logs in: a token counts wrong PINs, and locks itself after a few.
"""

from __future__ import annotations

import ctypes
import sys

CK_ULONG = ctypes.c_ulong
CKF_SERIAL_SESSION = 0x4
CKA_LABEL = 0x3
CKA_PRIVATE = 0x2
CK_FALSE = 0


class Attribute(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("value", ctypes.c_void_p), ("length", CK_ULONG)]


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace").rstrip(" \0")


def _object_labels(library: ctypes.CDLL, session: CK_ULONG) -> list[str]:
    public = ctypes.c_ubyte(CK_FALSE)
    template = Attribute(CKA_PRIVATE, ctypes.cast(ctypes.byref(public), ctypes.c_void_p), 1)
    if library.C_FindObjectsInit(session, ctypes.byref(template), CK_ULONG(1)) != 0:
        return []
    handles = (CK_ULONG * 64)()
    found = CK_ULONG(0)
    library.C_FindObjects(session, handles, CK_ULONG(64), ctypes.byref(found))
    library.C_FindObjectsFinal(session)
    labels: list[str] = []
    for handle in handles[: found.value]:
        buffer = ctypes.create_string_buffer(256)
        attribute = Attribute(CKA_LABEL, ctypes.cast(buffer, ctypes.c_void_p), 256)
        if library.C_GetAttributeValue(session, CK_ULONG(handle), ctypes.byref(attribute),
                                       CK_ULONG(1)) == 0:
            label = _text(buffer.raw[: attribute.length])
            if label and label not in labels:
                labels.append(label)
    return labels


def tokens(module: str) -> list[tuple[str, list[str]]]:
    """(token label, public object labels) of each token that MODULE shows."""
    library = ctypes.CDLL(module)
    if library.C_Initialize(None) not in (0, 0x191):  # 0x191: already initialized
        return []
    try:
        count = CK_ULONG(0)
        if library.C_GetSlotList(1, None, ctypes.byref(count)) != 0:
            return []
        slots = (CK_ULONG * count.value)()
        library.C_GetSlotList(1, slots, ctypes.byref(count))
        shown = []
        for slot in slots[: count.value]:
            # CK_TOKEN_INFO starts with the 32 bytes of the label; the rest is not needed.
            info = ctypes.create_string_buffer(1024)
            if library.C_GetTokenInfo(CK_ULONG(slot), info) != 0:
                continue
            session = CK_ULONG(0)
            labels: list[str] = []
            if library.C_OpenSession(CK_ULONG(slot), CK_ULONG(CKF_SERIAL_SESSION), None, None,
                                     ctypes.byref(session)) == 0:
                labels = _object_labels(library, session)
                library.C_CloseSession(session)
            if _text(info.raw[:32]) or labels:
                shown.append((_text(info.raw[:32]), labels))
        return shown
    finally:
        library.C_Finalize(None)


if __name__ == "__main__":
    for token, labels in tokens(sys.argv[1]):
        print(f"{token}: {', '.join(labels)}")
