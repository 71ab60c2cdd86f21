#!/usr/bin/python3
"""An independent peer for the wire formats, written with python3-cryptography.

Reads a JSON array of tasks on standard input and writes a JSON array of results:
  {"op": "open", "private_pem": ..., "envelope": {...}}         -> the opened JSON value
  {"op": "seal", "public_pem": ..., "plaintext_b64": ...}        -> an envelope of those bytes
  {"op": "verify", "public_pem": ..., "message": ..., "signature": ...} -> true / false
  {"op": "derive", "mnemonic": ...}                              -> {"private_pem", "public_pem"}
A task that fails gives {"error": text}.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"veltrane-ecies"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def aes_key(private_key, public_key):
    secret = private_key.exchange(ec.ECDH(), public_key)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=INFO).derive(secret)


def open_envelope(task):
    key = serialization.load_pem_private_key(task["private_pem"].encode(), password=None)
    env = task["envelope"]
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64url(env["ephemeralPublicKey"]))
    plain = AESGCM(aes_key(key, peer)).decrypt(unb64url(env["nonce"]), unb64url(env["ciphertext"]), None)
    return {"plaintext": plain.decode("ascii"), "value": json.loads(plain)}


def seal(task):
    recipient = serialization.load_pem_public_key(task["public_pem"].encode())
    ephemeral = ec.generate_private_key(ec.SECP256R1())
    nonce = os.urandom(12)
    data = AESGCM(aes_key(ephemeral, recipient)).encrypt(nonce, base64.b64decode(task["plaintext_b64"]), None)
    point = ephemeral.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return {"ciphertext": b64url(data), "nonce": b64url(nonce), "ephemeralPublicKey": b64url(point)}


def verify(task):
    key = serialization.load_pem_public_key(task["public_pem"].encode())
    try:
        key.verify(base64.b64decode(task["signature"], validate=True), task["message"].encode(), ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def derive(task):
    seed = hashlib.pbkdf2_hmac("sha512", task["mnemonic"].encode(), b"mnemonic", 2048, 64)
    d = int.from_bytes(hashlib.sha256(seed).digest(), "big")
    key = ec.derive_private_key(d, ec.SECP256R1())
    return {
        "private_pem": key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()).decode(),
        "public_pem": key.public_key().public_bytes(serialization.Encoding.PEM,
                                                    serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
    }


OPS = {"open": open_envelope, "seal": seal, "verify": verify, "derive": derive}


def run(task):
    try:
        return OPS[task["op"]](task)
    except Exception as e:  # each task reports its own failure
        return {"error": "%s: %s" % (type(e).__name__, e)}


if __name__ == "__main__":
    json.dump([run(t) for t in json.load(sys.stdin)], sys.stdout)
