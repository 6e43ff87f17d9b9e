// The run's TLS credentials: a CA made for the run and the server certificate it signs.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "service.hpp"

namespace fake_account {
namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : certificate;
  if (issuer == nullptr) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid");
  }
  X509_sign(certificate, issuer ? issuerKey : key, EVP_sha256());
  return certificate;
}

}  // namespace

Credentials makeCredentials(const std::string& caPath) {
  Credentials credentials;
  EVP_PKEY* authorityKey = newKey();
  credentials.authority = newCertificate(authorityKey, "Velmora test account CA", nullptr, nullptr, 1);
  credentials.key = newKey();
  credentials.certificate = newCertificate(credentials.key, "127.0.0.1", credentials.authority, authorityKey, 2);
  EVP_PKEY_free(authorityKey);
  FILE* out = std::fopen((caPath + ".partial").c_str(), "w");
  PEM_write_X509(out, credentials.authority);
  std::fclose(out);
  std::rename((caPath + ".partial").c_str(), caPath.c_str());
  return credentials;
}

}  // namespace fake_account
