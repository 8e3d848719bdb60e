// RSA key files: the PEM forms other programs read, their modes, and that the public key belongs to
// the private one.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/rsa_keys.h"
#include "harness/recording_script.h"
#include "harness/syslog_capture.h"

namespace {

using qsvtest::ReadFile;

const char kPrivate[] = "/tmp/rsa-keys-test/private.pem";
const char kPublic[] = "/tmp/rsa-keys-test/public.pem";

EVP_PKEY *ParseKey(const std::string &pem, bool isPrivate) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

mode_t ModeOf(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RsaKeysTest, KeyPairRoundTripsThroughItsFiles) {
  // A stale file readable by everyone must not stay so once it holds a key.
  qsvtest::WriteFile(kPrivate, "stale", 0644);
  ASSERT_EQ(GenerateRSAPrivateKey(kPrivate, 2048), 0);
  ASSERT_EQ(GenerateRSAPublicKey(kPrivate, kPublic), 0);
  const std::string privatePem = ReadFile(kPrivate);
  const std::string publicPem = ReadFile(kPublic);
  EXPECT_EQ(privatePem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << privatePem;
  EXPECT_EQ(publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << publicPem;
  EXPECT_EQ(ModeOf(kPrivate), 0600u);
  EXPECT_EQ(ModeOf(kPublic), 0600u);

  EVP_PKEY *privateKey = ParseKey(privatePem, true);
  EVP_PKEY *publicKey = ParseKey(publicPem, false);
  ASSERT_NE(privateKey, nullptr);
  ASSERT_NE(publicKey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(privateKey), 2048);
  EXPECT_EQ(EVP_PKEY_eq(publicKey, privateKey), 1);
  EVP_PKEY_free(privateKey);
  EVP_PKEY_free(publicKey);

  std::string pem;
  ASSERT_EQ(ReadRSAPublicKey(kPublic, pem), 0);
  EXPECT_EQ(pem, publicPem);
}

TEST(RsaKeysTest, WrongFilesAndSizesAreRefusedWithTheirLines) {
  qsvtest::SyslogCapture log;
  std::string pem = "untouched";
  qsvtest::WriteFile("/tmp/rsa-keys-test/garbage.pem", "not a key\n");
  EXPECT_EQ(ReadRSAPublicKey("/tmp/rsa-keys-test/garbage.pem", pem), -1);
  EXPECT_EQ(pem, "untouched");
  EXPECT_EQ(GenerateRSAPublicKey("/tmp/rsa-keys-test/garbage.pem", "/tmp/rsa-keys-test/out.pem"),
            -1);
  EXPECT_NE(access("/tmp/rsa-keys-test/out.pem", F_OK), 0);
  EXPECT_EQ(GenerateRSAPrivateKey("/tmp/rsa-keys-test/tiny.pem", 0), -1);
  EXPECT_EQ(GenerateRSAPrivateKey("/tmp/rsa-keys-test-missing/key.pem", 1024), -1);
  EXPECT_EQ(log.Matching(" Failed to read /tmp/rsa-keys-test/garbage.pem error ").size(), 2u);
  EXPECT_EQ(log.Matching(" generate 0 bit rsa key fail, ").size(), 1u);
  EXPECT_EQ(log.Matching(" new bio fail, No such file or directory").size(), 1u);
}

}  // namespace
