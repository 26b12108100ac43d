/*
 * Runs TLS 1.3 with OpenSSL working on two memory BIOs, so that it never touches the network:
 * ciphertext from the stream below goes into Rbio, and what OpenSSL leaves in Wbio is written down
 * to that stream. Client and Server prepare a context with its callbacks, then finish drives the
 * handshake and wraps the result in a TLSStream. Reading, writing and closing share one SSL object
 * under ConnMu, which is not held across network calls, so a waiting reader does not stop a
 * writer. WriteMu is taken before ConnMu and kept until the bytes are sent.
 */
#include "internal/base/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/x509.h"

namespace quarn::base::tls {

namespace {

// Plaintext sealed per step of a Write: one full TLS record.
constexpr std::size_t kWritePiece = 16384;

// Certificates OpenSSL holds always encode; a failure reads as no bytes.
Bytes toDER(X509* cert) { return x509::CertificateDER(cert).value_or(Bytes{}); }

}  // namespace

// ---------------------------------------------------------------------------
// KeyPair

KeyPair::KeyPair(X509* cert, EVP_PKEY* key, std::vector<X509*> intermediates)
    : cert_(cert), key_(key), chain_(std::move(intermediates)) {
  // Cert and key may be null, as when an empty or moved-from pair is copied; the entries of chain_
  // are used unchecked and must not be.
  if (cert_ != nullptr) X509_up_ref(cert_);
  if (key_ != nullptr) EVP_PKEY_up_ref(key_);
  for (X509* c : chain_) X509_up_ref(c);
}

KeyPair::~KeyPair() { release(); }

// Nulling the pointers and emptying the list makes a second call harmless, so no reference is
// dropped twice.
void KeyPair::release() {
  if (cert_ != nullptr) X509_free(cert_);
  if (key_ != nullptr) EVP_PKEY_free(key_);
  for (X509* c : chain_) X509_free(c);
  cert_ = nullptr;
  key_ = nullptr;
  chain_.clear();
}

// Copies share the OpenSSL objects: the delegated constructor only raises their reference counts.
KeyPair::KeyPair(const KeyPair& o) : KeyPair(o.cert_, o.key_, o.chain_) {}

// The copy takes its references before the old ones are released, so a certificate held by both
// sides never falls to a count of zero in between.
KeyPair& KeyPair::operator=(const KeyPair& o) {
  if (this != &o) {
    KeyPair copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Ownership moves without touching a reference count; `o` is left empty and its destructor frees
// nothing.
KeyPair::KeyPair(KeyPair&& o) noexcept
    : cert_(std::exchange(o.cert_, nullptr)),
      key_(std::exchange(o.key_, nullptr)),
      chain_(std::move(o.chain_)) {}

KeyPair& KeyPair::operator=(KeyPair&& o) noexcept {
  if (this != &o) {
    // The old references must go first, or overwriting the pointers would leak them.
    release();
    cert_ = std::exchange(o.cert_, nullptr);
    key_ = std::exchange(o.key_, nullptr);
    chain_ = std::move(o.chain_);
  }
  return *this;
}

// The first certificate in the text becomes the leaf and the rest the intermediates: three blocks
// give one leaf and two intermediates. PEM reading skips blocks of other types, which is why one
// text can serve for both arguments. The parsed objects belong to this function, so each way out
// runs cleanup.
Result<KeyPair> KeyPair::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(c);
  BIO_free(bio);
  // The loop ends by failing to find another block, which leaves an entry in the thread's error
  // queue; a later SSL_get_error or sslError would mistake it for its own.
  ERR_clear_error();
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  auto cleanup = [&] {
    for (X509* c : certs) X509_free(c);
    if (key != nullptr) EVP_PKEY_free(key);
  };
  if (certs.empty()) {
    cleanup();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  if (key == nullptr) {
    cleanup();
    return Fail("tls: failed to find any PEM data in key input");
  }
  // Only the first certificate is matched with the key, so a text that starts with an intermediate
  // is refused here.
  if (X509_check_private_key(certs.front(), key) != 1) {
    ERR_clear_error();
    cleanup();
    return Fail("tls: private key does not match public key");
  }
  // The pair takes its own references, so the cleanup that follows drops just those made by
  // parsing.
  KeyPair kp(certs.front(), key, std::vector<X509*>(certs.begin() + 1, certs.end()));
  cleanup();
  return kp;
}

Bytes KeyPair::CertDER() const { return cert_ != nullptr ? toDER(cert_) : Bytes{}; }

// ---------------------------------------------------------------------------
// The stream.

struct TLSStream::Impl {
  // One context per stream, because the verify callback is registered on it with this Impl as
  // argument.
  SSL_CTX* Ctx = nullptr;
  SSL* Conn = nullptr;
  // Both BIOs belong to Conn after SSL_set_bio; these pointers only serve to feed and drain them.
  BIO* Rbio = nullptr;  // network to TLS
  BIO* Wbio = nullptr;  // TLS to network
  std::mutex ConnMu;    // every call on Conn and the BIOs
  std::mutex WriteMu;   // keeps ciphertext in the order it was made
  std::mutex ReadMu;    // one reader at a time
  VerifyFunc Verify;
  // Keeps the caller's full error from verifyChain, since OpenSSL itself carries only a code;
  // handshake returns it in preference to OpenSSL's text.
  std::optional<Error> VerifyError;
  std::function<std::optional<KeyPair>()> ClientCert;
  std::optional<KeyPair> Chosen;  // kept alive while OpenSSL uses it
  Bytes ServerALPN;               // wire form
  bool HandshakeDone = false;
  // Guarded by ConnMu. Once true, Read and Write answer ErrClosed before they use Conn.
  bool Closed = false;

  ~Impl() {
    if (Conn != nullptr) SSL_free(Conn);  // frees the BIOs too
    if (Ctx != nullptr) SSL_CTX_free(Ctx);
  }

  // Ciphertext on its way to the network, reused by every Write. WriteMu held.
  std::unique_ptr<std::uint8_t[]> Outgoing;
  std::size_t OutgoingCap = 0;
  // One record's plaintext gathered from several pieces of a WriteV, taken
  // on first use. WriteMu held.
  std::unique_ptr<std::uint8_t[]> Gathered;

  // Moves what TLS produced for the network into Outgoing and returns it.
  // ConnMu held (and WriteMu, which guards Outgoing).
  ByteView DrainOutgoing() {
    // The returned view points into Outgoing and holds until the next call, so WriteMu must stay
    // locked until the bytes are sent. The buffer is replaced only by a larger one: a full record
    // of 16384 bytes with a 16-byte tag needs 16406 (5 of header, 1 of content type), and later
    // records of that size reuse it.
    const std::size_t pending = BIO_ctrl_pending(Wbio);
    if (pending > OutgoingCap) {
      Outgoing = std::make_unique_for_overwrite<std::uint8_t[]>(pending);
      OutgoingCap = pending;
    }
    std::size_t got = 0;
    if (pending > 0 && BIO_read_ex(Wbio, Outgoing.get(), pending, &got) != 1) got = 0;
    return ByteView(Outgoing.get(), got);
  }

  // Moves what TLS produced for the network into `out`. ConnMu held.
  void Drain(Bytes& out) {
    // Appends in steps until the BIO is empty: 20000 pending bytes come out as 16384 and then
    // 3616.
    char buf[16384];
    for (;;) {
      int n = BIO_read(Wbio, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
  }
};

namespace {

// Wire form is a length byte before each name: h2 becomes 2, 'h', '2'.
Bytes alpnWire(const std::vector<std::string>& protos) {
  Bytes out;
  for (const auto& p : protos) {
    // The length must fit one byte and may not be zero. Such names are dropped without an error,
    // and a list of nothing else encodes as empty, which negotiates no protocol.
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Replaces OpenSSL's chain verification by the caller's check.
int verifyChain(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<TLSStream::Impl*>(arg);
  Chain chain;
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store);
  // OpenSSL hands over the peer's list with the leaf already in front, so the leaf is fetched by
  // itself only when that list is missing or empty.
  if (untrusted != nullptr && sk_X509_num(untrusted) > 0) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i)
      chain.push_back(toDER(sk_X509_value(untrusted, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    chain.push_back(toDER(leaf));
  }
  // Refuses the peer when there is no check. Server fills in an accepting one, so this concerns
  // clients.
  if (!impl->Verify) {
    impl->VerifyError = Error("tls: no certificate check configured");
    return 0;
  }
  Status st = impl->Verify(chain);
  if (!st) {
    impl->VerifyError = st.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Returning 1 lets the handshake go on with or without a certificate; 0 fails it.
int chooseClientCert(SSL* ssl, void*) {
  auto* impl = static_cast<TLSStream::Impl*>(SSL_get_app_data(ssl));
  if (!impl->ClientCert) return 1;
  // Stored in the Impl rather than in a local, so the pair outlives this callback.
  impl->Chosen = impl->ClientCert();
  if (!impl->Chosen || !*impl->Chosen) return 1;  // no certificate
  const KeyPair& kp = *impl->Chosen;
  if (SSL_use_certificate(ssl, kp.Cert()) != 1 || SSL_use_PrivateKey(ssl, kp.Key()) != 1) {
    return 0;
  }
  // The add1 form takes a reference of its own, so the pair keeps its references.
  for (X509* c : kp.Intermediates()) SSL_add1_chain_cert(ssl, c);
  return 1;
}

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  auto* impl = static_cast<TLSStream::Impl*>(SSL_get_app_data(ssl));
  // NOACK continues the handshake with no protocol chosen, whatever the client offered.
  if (impl->ServerALPN.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* selected = nullptr;
  // The server's list goes first, so its order decides: with a, b here and b, a from the client, a
  // is chosen. Without a common name OpenSSL still sets `selected` to a fallback, so the return
  // value is what must be tested.
  if (SSL_select_next_proto(&selected, outlen, impl->ServerALPN.data(),
                            static_cast<unsigned int>(impl->ServerALPN.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Reads the error queue of the calling thread, so it has to run on the thread of the failed call
// and before other OpenSSL calls. `what` is used only when the queue is empty.
Error sslError(std::string_view what) {
  unsigned long e = ERR_peek_last_error();
  int reason = ERR_GET_REASON(e);
  std::string text;
  // The peer's alert, number 120, arrives as reason 1120 and is also marked kAlert below; the
  // other case is our own refusal of the client's list.
  if (reason == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
    text = "remote error: " + std::string(kNoApplicationProtocol);
  } else if (reason == SSL_R_NO_APPLICATION_PROTOCOL) {
    text = std::string(kUnsupportedProtocols);
  } else if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    text = std::string("tls: ") + (r != nullptr ? r : "handshake failure");
  } else {
    text = std::string("tls: ") + std::string(what);
  }
  ERR_clear_error();
  // `e` and `reason` were copied before the queue was cleared. Reason numbers are reused between
  // OpenSSL's libraries, so they mean nothing until the library is known to be SSL.
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
        return Error::WithDetail(TLSFailure{TLSFailureKind::kRecordHeader}, text);
      default:
        // OpenSSL numbers a received alert from SSL_AD_REASON_OFFSET on.
        if (reason >= SSL_AD_REASON_OFFSET) {
          return Error::WithDetail(TLSFailure{TLSFailureKind::kAlert}, text);
        }
    }
  }
  return Error(text);
}

}  // namespace

TLSStream::TLSStream(std::unique_ptr<Impl> impl, StreamPtr raw)
    : impl_(std::move(impl)), raw_(std::move(raw)) {}

// A friend of the class, which lets finish build a stream although the constructor is private.
Result<std::unique_ptr<TLSStream>> newTLSStream(std::unique_ptr<TLSStream::Impl> impl,
                                                StreamPtr raw) {
  return std::unique_ptr<TLSStream>(new TLSStream(std::move(impl), std::move(raw)));
}

TLSStream::~TLSStream() { (void)Close(); }

// WriteMu has to cover both the drain and the send: if it were free in between, a Write could put
// newer ciphertext on the wire first, and the peer would fail to decrypt.
Status TLSStream::flushLocked() {
  Bytes out;
  {
    std::lock_guard lock(impl_->ConnMu);
    impl_->Drain(out);
  }
  if (out.empty()) return Ok();
  return WriteAll(*raw_, out);
}

Result<std::size_t> TLSStream::Read(std::span<std::uint8_t> buf) {
  std::lock_guard read_lock(impl_->ReadMu);
  // An empty buffer returns 0 at once, even on a closed stream.
  if (buf.empty()) return 0;
  std::uint8_t net[65536];
  // OpenSSL is asked for plaintext before the network is, because earlier input may still hold
  // some. When a caller takes 100 bytes of a 16384-byte record, the next calls are served from the
  // rest without a network read.
  for (;;) {
    std::size_t got = 0;
    int ret, err;
    bool pending;
    {
      std::lock_guard lock(impl_->ConnMu);
      if (impl_->Closed) return Fail(ErrClosed);
      ret = SSL_read_ex(impl_->Conn, buf.data(), buf.size(), &got);
      // Must follow the call under the same lock, since it looks at the connection's state and the
      // thread's error queue.
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(impl_->Conn, ret);
      pending = BIO_ctrl_pending(impl_->Wbio) > 0;
    }
    if (pending) {
      // Post-handshake answers (key updates). A writer that holds the lock
      // sends them with its own frame.
      std::unique_lock wl(impl_->WriteMu, std::try_to_lock);
      // A failed send does not fail the read, which may already have plaintext to return.
      if (wl.owns_lock()) (void)flushLocked();
    }
    if (ret == 1) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(ErrEOF);
    if (err != SSL_ERROR_WANT_READ) {
      std::lock_guard lock(impl_->ConnMu);
      return Fail(sslError("read failed"));
    }
    // Only ReadMu is held while waiting, so writers can go on and Close can end the wait by
    // closing the stream below.
    auto n = raw_->Read(net);
    if (!n) return Fail(n.error());
    std::lock_guard lock(impl_->ConnMu);
    BIO_write(impl_->Rbio, net, static_cast<int>(*n));
  }
}

Result<std::size_t> TLSStream::Write(ByteView data) { return writePieces(std::span(&data, 1)); }

Result<std::size_t> TLSStream::WriteV(std::span<const ByteView> pieces) {
  return writePieces(pieces);
}

// Pieces of 10 and 40000 bytes make three records. The first gathers 10 + 16374 bytes, the second
// is sealed straight from the second piece at offset 16374, and the last takes the remaining 7242
// from offset 32758.
Result<std::size_t> TLSStream::writePieces(std::span<const ByteView> pieces) {
  std::lock_guard wl(impl_->WriteMu);
  std::size_t total = 0;
  for (const ByteView p : pieces) total += p.size();
  // One record's worth at a time: each goes out as soon as it is sealed, so
  // the peer decrypts one while we encrypt the next, and the ciphertext
  // buffer stays at one record. The records are cut from the concatenation
  // of the pieces, as from one buffer: a record within one piece is sealed
  // straight from it, one across pieces is gathered first, so a small piece
  // never becomes a record of its own.
  std::size_t first = 0;   // the piece the next record starts in
  std::size_t offset = 0;  // where in it
  std::size_t done = 0;
  // The body runs once even for an empty write: nothing is sealed, but a closed stream is reported
  // and pending ciphertext goes out.
  do {
    const std::size_t chunk = std::min(total - done, kWritePiece);
    const std::uint8_t* src = nullptr;
    if (chunk > 0) {
      // Skips finished and empty pieces. It cannot run past the end, because chunk > 0 means that
      // unsent bytes remain.
      while (offset == pieces[first].size()) {
        ++first;
        offset = 0;
      }
      if (pieces[first].size() - offset >= chunk) {
        src = pieces[first].data() + offset;
        offset += chunk;
      } else {
        if (!impl_->Gathered) {
          impl_->Gathered = std::make_unique_for_overwrite<std::uint8_t[]>(kWritePiece);
        }
        std::uint8_t* gathered = impl_->Gathered.get();
        std::size_t have = 0;
        while (have < chunk) {
          const std::size_t n = std::min(chunk - have, pieces[first].size() - offset);
          std::memcpy(gathered + have, pieces[first].data() + offset, n);
          have += n;
          offset += n;
          // Advances only while the record still lacks bytes. When it fills exactly at the end of
          // a piece, the skip loop moves on for the next record, so `first` stays within the
          // pieces.
          if (offset == pieces[first].size() && have < chunk) {
            ++first;
            offset = 0;
          }
        }
        src = gathered;
      }
    }
    ByteView out;
    {
      // Locked per record, so a Read can use the connection between two records of a long write.
      std::lock_guard lock(impl_->ConnMu);
      if (impl_->Closed) return Fail(ErrClosed);
      if (chunk > 0) {
        std::size_t written = 0;
        // Wbio is memory and grows as needed, and partial writes are off by default, so success
        // means the whole chunk was sealed and `written` needs no check.
        if (SSL_write_ex(impl_->Conn, src, chunk, &written) != 1) {
          return Fail(sslError("write failed"));
        }
      }
      out = impl_->DrainOutgoing();
    }
    // An error here returns no count, though earlier records may already have reached the peer.
    if (!out.empty()) QUARN_RETURN_IF_ERROR(WriteAll(*raw_, out));
    done += chunk;
  } while (done < total);
  return total;
}

// A call after the stream is marked closed returns Ok without touching the stream below, which
// lets the destructor follow an explicit Close.
Status TLSStream::Close() {
  {
    std::lock_guard lock(impl_->ConnMu);
    if (impl_->Closed) return Ok();
  }
  // close_notify goes out only when no writer is busy; a stuck writer must
  // not hold up the close.
  std::unique_lock wl(impl_->WriteMu, std::try_to_lock);
  if (wl.owns_lock()) {
    Bytes out;
    {
      std::lock_guard lock(impl_->ConnMu);
      if (impl_->HandshakeDone) {
        // A single call only queues our close_notify; it does not wait for the peer's.
        SSL_shutdown(impl_->Conn);
        impl_->Drain(out);
      }
      ERR_clear_error();
    }
    if (!out.empty()) {
      // Gives the farewell at most 250 ms, so a peer that has stopped reading cannot hold up the
      // close. It replaces any write deadline set before.
      raw_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
      (void)WriteAll(*raw_, out);
    }
  }
  {
    std::lock_guard lock(impl_->ConnMu);
    // Set before the stream below is closed, so calls that start from now on get ErrClosed.
    impl_->Closed = true;
  }
  return raw_->Close();
}

void TLSStream::SetReadDeadline(std::optional<SteadyTime> d) { raw_->SetReadDeadline(d); }
void TLSStream::SetWriteDeadline(std::optional<SteadyTime> d) { raw_->SetWriteDeadline(d); }
Addr TLSStream::LocalAddr() const { return raw_->LocalAddr(); }
Addr TLSStream::RemoteAddr() const { return raw_->RemoteAddr(); }

std::string TLSStream::Protocol() const {
  std::lock_guard lock(impl_->ConnMu);
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(impl_->Conn, &p, &n);
  // The name is not null-terminated and belongs to OpenSSL, so it is copied by length while the
  // lock is held.
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

Chain TLSStream::PeerCertificates() const {
  std::lock_guard lock(impl_->ConnMu);
  Chain out;
  // A borrowed pointer: it must not be freed, and is used only under the lock.
  X509* leaf = SSL_get0_peer_certificate(impl_->Conn);
  if (leaf == nullptr) return out;
  out.push_back(toDER(leaf));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(impl_->Conn)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // OpenSSL's chain contains the leaf on the client side but not on the server side; skipping
      // it by comparison gives the same leaf-first list for both.
      if (X509_cmp(c, leaf) != 0) out.push_back(toDER(c));
    }
  }
  return out;
}

namespace {

// Drives a handshake over memory BIOs and the stream below.
Status handshake(TLSStream::Impl& impl, Stream& raw) {
  std::uint8_t net[65536];
  // Each round lets OpenSSL go as far as it can, sends what it produced, and reads only when it
  // wants more. Sending comes before looking at the result because a client's last flight is
  // produced by the very call that returns 1.
  for (;;) {
    int ret, err;
    Bytes out;
    {
      std::lock_guard lock(impl.ConnMu);
      ret = SSL_do_handshake(impl.Conn);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(impl.Conn, ret);
      impl.Drain(out);
    }
    if (!out.empty()) {
      Status st = WriteAll(raw, out);
      if (!st) {
        // On success or when waiting for an answer the peer needs this flight, so losing it is the
        // failure to report.
        if (ret == 1 || err == SSL_ERROR_WANT_READ) return st;
        // Our own alert did not go out: report why we sent it.
      }
    }
    if (ret == 1) return Ok();
    if (err != SSL_ERROR_WANT_READ) {
      // OpenSSL would only say that verification failed; the caller's own error says why.
      if (impl.VerifyError) {
        ERR_clear_error();
        return Fail(*impl.VerifyError);
      }
      return Fail(sslError("handshake failure"));
    }
    auto n = raw.Read(net);
    if (!n) return Fail(n.error());
    std::lock_guard lock(impl.ConnMu);
    BIO_write(impl.Rbio, net, static_cast<int>(*n));
  }
}

std::unique_ptr<TLSStream::Impl> newImpl(bool server) {
  auto impl = std::make_unique<TLSStream::Impl>();
  impl->Ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Equal minimum and maximum pin the version: a peer without TLS 1.3 fails the handshake.
  SSL_CTX_set_min_proto_version(impl->Ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(impl->Ctx, TLS1_3_VERSION);
  // The plain pointer stays valid because the Impl frees this context itself, and moving the
  // unique_ptr does not move the object.
  SSL_CTX_set_cert_verify_callback(impl->Ctx, verifyChain, impl.get());
  return impl;
}

Result<std::unique_ptr<TLSStream>> finish(std::unique_ptr<TLSStream::Impl> impl, StreamPtr raw,
                                          const Context& ctx, bool server) {
  impl->Conn = SSL_new(impl->Ctx);
  // An empty memory BIO asks for a retry instead of reporting an end, which shows up as
  // SSL_ERROR_WANT_READ and keeps the loops in handshake and Read going.
  impl->Rbio = BIO_new(BIO_s_mem());
  impl->Wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(impl->Conn, impl->Rbio, impl->Wbio);
  // The certificate and ALPN callbacks find their Impl through this, so it has to be set before
  // the handshake.
  SSL_set_app_data(impl->Conn, impl.get());
  if (server) {
    SSL_set_accept_state(impl->Conn);
  } else {
    SSL_set_connect_state(impl->Conn);
  }
  Stream* raw_ptr = raw.get();
  Status st = Ok();
  {
    // The guard lives only in this block, which ends before `raw` is moved into the stream: ctx
    // bounds the handshake, not the stream's later life.
    OnDoneGuard closer(ctx, [raw_ptr] { (void)raw_ptr->Close(); });
    st = handshake(*impl, *raw);
  }
  if (!st) {
    (void)raw->Close();
    // The end of ctx closed the stream under a read or a write: say why.
    if (ctx.Done() && Is(st.error(), ErrClosed)) return Fail(*ctx.Err());
    return Fail(st.error());
  }
  // Needs no lock, since nothing else can reach the Impl yet.
  impl->HandshakeDone = true;
  return newTLSStream(std::move(impl), std::move(raw));
}

}  // namespace

Result<std::unique_ptr<TLSStream>> Client(const Context& ctx, StreamPtr raw,
                                          const ClientConfig& config) {
  auto impl = newImpl(false);
  impl->Verify = config.VerifyPeer;
  impl->ClientCert = config.ClientCertificate;
  // On a client this mode makes a refusal by verifyChain end the handshake; with SSL_VERIFY_NONE
  // it would carry on regardless.
  SSL_CTX_set_verify(impl->Ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_cb(impl->Ctx, chooseClientCert, nullptr);
  Bytes alpn = alpnWire(config.ALPN);
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the other setters here.
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(impl->Ctx, alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
    (void)raw->Close();
    return Fail("tls: invalid application protocol list");
  }
  return finish(std::move(impl), std::move(raw), ctx, false);
}

Result<std::unique_ptr<TLSStream>> Server(const Context& ctx, StreamPtr raw,
                                          const ServerConfig& config) {
  auto impl = newImpl(true);
  // verifyChain fails when no check is set, so a server configured without one gets a check that
  // accepts whatever the client presents.
  impl->Verify = config.VerifyPeer ? config.VerifyPeer : [](const Chain&) { return Ok(); };
  impl->ServerALPN = alpnWire(config.ALPN);
  const KeyPair& kp = config.Certificate;
  // The certificate goes in before the key, so that OpenSSL compares the two and a mismatched pair
  // fails here rather than in a handshake.
  if (!kp || SSL_CTX_use_certificate(impl->Ctx, kp.Cert()) != 1 ||
      SSL_CTX_use_PrivateKey(impl->Ctx, kp.Key()) != 1) {
    ERR_clear_error();
    (void)raw->Close();
    return Fail("tls: server certificate missing or unusable");
  }
  for (X509* c : kp.Intermediates()) SSL_CTX_add1_chain_cert(impl->Ctx, c);
  // SSL_VERIFY_PEER alone asks for a certificate but lets a client that sends none through;
  // verifyChain then does not run.
  SSL_CTX_set_verify(impl->Ctx, config.RequestClientCertificate ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                     nullptr);
  SSL_CTX_set_alpn_select_cb(impl->Ctx, selectAlpn, nullptr);
  // Test agents answer every connection afresh; tickets would only be noise.
  SSL_CTX_set_num_tickets(impl->Ctx, 0);
  return finish(std::move(impl), std::move(raw), ctx, true);
}

}  // namespace quarn::base::tls
