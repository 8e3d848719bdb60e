// The RSA key files of the suite's signing keys: a private key in the traditional PEM form
// ("-----BEGIN RSA PRIVATE KEY-----", unencrypted, mode 0600) and its public key as a
// SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"), the form DNS records publish.
// Each call works on its own OpenSSL objects: safe from any thread.
#ifndef MAILSERVER_FOUNDATION_RSA_KEYS_H_
#define MAILSERVER_FOUNDATION_RSA_KEYS_H_

#include <string>

#include "foundation/export.h"

// Generates a key of `bits` bits into `path`, replacing what was there. 0, or -1.
QSV_EXPORT int GenerateRSAPrivateKey(const char *path, unsigned int bits);

// Writes the public key of the private key file `privatePath` to `publicPath`, mode 0600. 0, or -1.
QSV_EXPORT int GenerateRSAPublicKey(const char *privatePath, const char *publicPath);

// The PEM text of the RSA public key in `path`. 0, or -1 with `pem` left alone.
QSV_EXPORT int ReadRSAPublicKey(const char *path, std::string &pem);

#endif  // MAILSERVER_FOUNDATION_RSA_KEYS_H_
