// TLS on Windows: the system's Schannel, so that vestrel.exe needs no DLL
// beyond Windows' own. Schannel is asked to leave the certificate alone
// (manual validation) and the program checks it itself: the chain is built
// against the system's store, or against a chain engine whose only roots
// are cafile's certificates, must come out without a single error, and
// then must name the host. Some Schannels accept any certificate unless
// asked this way, and pass an incomplete chain through the SSL policy
// check, so neither is left to them.
//
// Records are read and written through the plain socket calls with every
// wait made by transport_wait: the deadline and the stop request hold for
// the handshake as for any read.
#if defined(_WIN32) && defined(VESTREL_SCHANNEL)

#include "mirror/transport_tls.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"

namespace {

// A TLS record: 16 KiB of data and at most 2 KiB of expansion, plus its
// header; a record larger than this is refused as the standard says.
constexpr size_t kRecordMax = 16384 + 2048 + 5;
// A handshake message (a server's certificates) may span records; what
// the server sends before its first flight is taken in this much at once.
constexpr size_t kIncomingCapacity = 4 * kRecordMax;
// The largest cafile read, as the configuration check allows.
constexpr size_t kCafileMax = 16u << 20;
// The size of CERT_CHAIN_ENGINE_CONFIG before dwExclusiveFlags was added;
// some systems accept only that one.
constexpr DWORD kOldEngineConfigSize = 80;

// CERT_CHAIN_ENGINE_CONFIG with the fields Windows 7 added, which the
// headers show only to builds for it and later.
struct EngineConfig {
  CERT_CHAIN_ENGINE_CONFIG base;
  HCERTSTORE hExclusiveRoot;
  HCERTSTORE hExclusiveTrustedPeople;
  DWORD dwExclusiveFlags;
};
static_assert(offsetof(EngineConfig, hExclusiveRoot) + sizeof(HCERTSTORE) <= kOldEngineConfigSize);

struct Link {
  CtxtHandle context;
  bool have_context = false;
  // The download slot whose credentials made it; with forget_sessions,
  // a handshake that failed or was refused: its slot's sessions go with it.
  size_t slot = 0;
  bool forget_sessions = false;
  SecPkgContext_StreamSizes sizes{};
  // Encrypted bytes received and not yet decrypted.
  char incoming[kIncomingCapacity];
  size_t incoming_used = 0;
  // Decrypted bytes not yet handed out: [plain_start, plain_end).
  char plain[kRecordMax];
  size_t plain_start = 0;
  size_t plain_end = 0;
  bool closed = false;
  // One record being encrypted.
  char outgoing[kRecordMax + 64];
};

Link* link_of(const Connection* connection) { return reinterpret_cast<Link*>(connection->tls); }

// One chain engine for every connection while cafile stays the same; a
// null engine with an empty cafile means the system's store.
std::mutex engine_lock;
HCERTCHAINENGINE engine = nullptr;     // guarded by engine_lock
HCERTSTORE engine_roots = nullptr;     // guarded by engine_lock
bool engine_made = false;              // guarded by engine_lock
char engine_cafile[kSettingCapacity];  // guarded by engine_lock
char engine_problem[kLogMessageMax];   // guarded by engine_lock

// Every certificate of the PEM text into store; the count added.
size_t add_pem_certificates(HCERTSTORE store, const char* text, size_t length) {
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  size_t added = 0;
  const char* end_of_text = text + length;
  const char* at = text;
  for (;;) {
    const char* begin = strstr(at, kBegin);
    if (begin == nullptr) break;
    const char* end = strstr(begin, kEnd);
    if (end == nullptr) break;
    end += sizeof kEnd - 1;
    DWORD der_size = 0;
    DWORD span = static_cast<DWORD>(end - begin);
    if (CryptStringToBinaryA(begin, span, CRYPT_STRING_BASE64HEADER, nullptr, &der_size, nullptr, nullptr) &&
        der_size > 0) {
      auto* der = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, der_size));
      if (der != nullptr &&
          CryptStringToBinaryA(begin, span, CRYPT_STRING_BASE64HEADER, der, &der_size, nullptr, nullptr) &&
          CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, der_size, CERT_STORE_ADD_ALWAYS,
                                           nullptr)) {
        ++added;
      }
      if (der != nullptr) HeapFree(GetProcessHeap(), 0, der);
    }
    at = end;
    if (at >= end_of_text) break;
  }
  return added;
}

// cafile's text, NUL-ended, from the heap (the caller frees it); null with
// the reason in problem.
char* read_cafile(const char* cafile, size_t* length) {
  HANDLE file = CreateFileA(cafile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size{};
  char* text = nullptr;
  DWORD got = 0;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && static_cast<uint64_t>(size.QuadPart) <= kCafileMax) {
    text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(size.QuadPart) + 1));
    if (text != nullptr && !ReadFile(file, text, static_cast<DWORD>(size.QuadPart), &got, nullptr)) got = 0;
  }
  CloseHandle(file);
  if (text == nullptr) return nullptr;
  text[got] = '\0';
  *length = got;
  return text;
}

// The engine for cafile: its certificates are its only roots.
bool make_engine(const char* cafile) {
  size_t length = 0;
  char* text = read_cafile(cafile, &length);
  if (text == nullptr) {
    format_bounded(engine_problem, sizeof engine_problem, "%s: the file cannot be read", cafile);
    return false;
  }
  engine_roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  size_t added = engine_roots != nullptr ? add_pem_certificates(engine_roots, text, length) : 0;
  HeapFree(GetProcessHeap(), 0, text);
  if (added == 0) {
    format_bounded(engine_problem, sizeof engine_problem, "%s: no certificate in it could be read", cafile);
    return false;
  }
  EngineConfig settings{};
  settings.base.cbSize = sizeof settings;
  settings.hExclusiveRoot = engine_roots;
  settings.base.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  if (CertCreateCertificateChainEngine(&settings.base, &engine)) return true;
  settings.base.cbSize = kOldEngineConfigSize;
  if (CertCreateCertificateChainEngine(&settings.base, &engine)) return true;
  format_bounded(engine_problem, sizeof engine_problem, "%s: no chain engine (error %lu)", cafile,
                 static_cast<unsigned long>(GetLastError()));
  return false;
}

void drop_engine() {
  if (engine != nullptr) CertFreeCertificateChainEngine(engine);
  if (engine_roots != nullptr) CertCloseStore(engine_roots, 0);
  engine = nullptr;
  engine_roots = nullptr;
}

// The engine for the cafile in force, made again when it changed; false
// when it cannot be made (said in engine_problem). Called with engine_lock
// held, which stays held while the engine is used: a reload may replace it.
bool current_engine(HCERTCHAINENGINE* out) {
  if (!engine_made || strcmp(engine_cafile, config.cafile) != 0) {
    drop_engine();
    copy_cut(engine_cafile, sizeof engine_cafile, config.cafile);
    engine_made = config.cafile[0] == '\0' || make_engine(config.cafile);
    if (!engine_made) drop_engine();
  }
  *out = engine;
  return engine_made;
}

// The host without an IPv6 literal's brackets.
void bare_host(const char* host, char out[kHttpTextCapacity]) {
  size_t length = strlen(host);
  copy_cut(out, kHttpTextCapacity, host[0] == '[' && length >= 2 ? host + 1 : host);
  if (host[0] == '[' && length >= 2 && host[length - 1] == ']') out[length - 2] = '\0';
}

bool is_ip_literal(const char* bare) {
  unsigned char address[16];
  return inet_pton(AF_INET, bare, address) == 1 || inet_pton(AF_INET6, bare, address) == 1;
}

// All of data onto the socket by deadline.
bool send_raw(int sock, const char* data, size_t size, long long deadline) {
  while (size > 0) {
    ReadEnd waited = transport_wait(sock, POLLOUT, deadline);
    if (waited != ReadEnd::kDone) {
      errno = waited == ReadEnd::kTimedOut ? ETIMEDOUT : waited == ReadEnd::kStopped ? EINTR : EPIPE;
      return false;
    }
    ssize_t sent = sock_send(sock, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// More encrypted bytes after the ones held, waiting until deadline.
ReadEnd receive_raw(int sock, Link* link, long long deadline) {
  if (link->incoming_used == sizeof link->incoming) {
    errno = EPROTO;
    return ReadEnd::kTooLong;
  }
  for (;;) {
    ssize_t got = sock_recv(sock, link->incoming + link->incoming_used, sizeof link->incoming - link->incoming_used,
                            MSG_DONTWAIT);
    if (got > 0) {
      link->incoming_used += static_cast<size_t>(got);
      return ReadEnd::kDone;
    }
    if (got == 0) return ReadEnd::kClosed;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadEnd::kFailed;
    ReadEnd waited = transport_wait(sock, POLLIN, deadline);
    if (waited != ReadEnd::kDone) return waited;
  }
}

// The token Schannel produced, sent and freed.
bool send_token(int sock, SecBuffer* token, long long deadline) {
  if (token->pvBuffer == nullptr) return true;
  bool sent = token->cbBuffer == 0 ||
              send_raw(sock, static_cast<const char*>(token->pvBuffer), token->cbBuffer, deadline);
  FreeContextBuffer(token->pvBuffer);
  token->pvBuffer = nullptr;
  return sent;
}

// What follows a processed token stays at the front of incoming.
void keep_extra(Link* link, const SecBuffer& extra) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= link->incoming_used) {
    memmove(link->incoming, link->incoming + link->incoming_used - extra.cbBuffer, extra.cbBuffer);
    link->incoming_used = extra.cbBuffer;
  } else {
    link->incoming_used = 0;
  }
}

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                ISC_REQ_EXTENDED_ERROR;

// Each slot's credentials, kept from its first connection to the end of
// the pass. Schannel keeps the sessions it may resume with the
// credentials they were made with, for the same target name: a handle of
// their own for every connection would never offer one. Only the slot's
// own thread touches its record, as only it makes the slot's connections.
struct SlotCredentials {
  CredHandle handle;
  bool held = false;
};
SlotCredentials slot_credentials[kHttpSlots];

bool acquire_credentials(CredHandle* handle) {
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  // TLS 1.2 or later; a system that knows no TLS 1.3 here takes 1.2 alone.
  DWORD allowed[] = {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_2_CLIENT};
  for (DWORD protocols : allowed) {
    settings.grbitEnabledProtocols = protocols;
    SECURITY_STATUS status =
        AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                  &settings, nullptr, nullptr, handle, nullptr);
    if (status == SEC_E_OK) return true;
  }
  return false;
}

// The slot's credentials, acquired on first use; null when Schannel has none.
CredHandle* credentials_of(size_t slot) {
  SlotCredentials* record = &slot_credentials[slot];
  if (!record->held) record->held = acquire_credentials(&record->handle);
  return record->held ? &record->handle : nullptr;
}

// Ends the slot's credentials, and with them every session Schannel keeps
// for them: one that led to a failed or refused handshake is not offered
// again. No context made with them may be alive.
void release_credentials(size_t slot) {
  SlotCredentials* record = &slot_credentials[slot];
  if (record->held) FreeCredentialsHandle(&record->handle);
  record->held = false;
}

// The handshake, every read and write by deadline. SEC_E_OK when done;
// otherwise Schannel's status, or SEC_E_INTERNAL_ERROR with *waited saying
// how a wait ended.
SECURITY_STATUS handshake(Connection* connection, Link* link, CredHandle* credentials, const char* name,
                          long long deadline, ReadEnd* waited) {
  SecBuffer out_token{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_token};
  ULONG attributes = 0;
  SECURITY_STATUS status =
      InitializeSecurityContextA(credentials, nullptr, const_cast<char*>(name), kContextFlags, 0, 0,
                                 nullptr, 0, &link->context, &out_desc, &attributes, nullptr);
  if (status != SEC_I_CONTINUE_NEEDED) return status;
  link->have_context = true;
  if (!send_token(connection->sock, &out_token, deadline)) {
    *waited = ReadEnd::kFailed;
    return SEC_E_INTERNAL_ERROR;
  }
  bool need_more = true;
  for (;;) {
    if (need_more) {
      *waited = receive_raw(connection->sock, link, deadline);
      if (*waited != ReadEnd::kDone) return SEC_E_INTERNAL_ERROR;
    }
    SecBuffer in[2] = {{static_cast<ULONG>(link->incoming_used), SECBUFFER_TOKEN, link->incoming},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    out_token = {0, SECBUFFER_TOKEN, nullptr};
    status = InitializeSecurityContextA(credentials, &link->context, const_cast<char*>(name),
                                        kContextFlags, 0, 0, &in_desc, 0, nullptr, &out_desc, &attributes,
                                        nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      need_more = true;
      continue;
    }
    // A token is sent even with a failure: it is the alert that says why.
    bool sent = send_token(connection->sock, &out_token, deadline);
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return status;
    if (!sent) {
      *waited = ReadEnd::kFailed;
      return SEC_E_INTERNAL_ERROR;
    }
    keep_extra(link, in[1]);
    if (status == SEC_E_OK) return SEC_E_OK;
    need_more = link->incoming_used == 0;
  }
}

// What chain policy error means, in the words the Linux build uses.
const char* policy_reason(DWORD error, bool ip) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return ip ? "IP address mismatch" : "hostname mismatch";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "certificate has expired";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "unable to get local issuer certificate";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "unsupported certificate purpose";
    default: return nullptr;
  }
}

// Why the chain has errors, in the words the Linux build uses.
const char* chain_reason(const CERT_CHAIN_CONTEXT* chain, char* other, size_t capacity) {
  DWORD status = chain->TrustStatus.dwErrorStatus;
  const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
  bool self_signed = simple != nullptr && simple->cElement == 1 &&
                     (simple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return "certificate has expired";
  if ((status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
    return self_signed ? "self-signed certificate" : "unable to get local issuer certificate";
  }
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return "certificate revoked";
  if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return "certificate signature failure";
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return "unsupported certificate purpose";
  format_bounded(other, capacity, "the chain does not verify (trust status 0x%lx)",
                 static_cast<unsigned long>(status));
  return other;
}

// True when the certificate's subjectAltName lists the address bare (an
// IPv4 or IPv6 literal) byte for byte. The SSL policy check of some
// systems matches DNS names only, so an address is matched here on every
// system alike, and the policy is asked to leave the name alone.
bool names_address(PCCERT_CONTEXT certificate, const char* bare) {
  unsigned char address[16];
  DWORD length = inet_pton(AF_INET, bare, address) == 1 ? 4 : inet_pton(AF_INET6, bare, address) == 1 ? 16 : 0;
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      length == 0 ? nullptr : CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (extension == nullptr ||
      !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool named = false;
  for (DWORD i = 0; i < names->cAltEntry && !named; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    named = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == length &&
            memcmp(entry.IPAddress.pbData, address, length) == 0;
  }
  LocalFree(names);
  return named;
}

// The program's own check of the server's certificate: null when it
// holds, else the reason it does not.
const char* check_chain(Link* link, HCERTCHAINENGINE chain_engine, const char* bare, char* other,
                        size_t capacity) {
  PCCERT_CONTEXT remote = nullptr;
  if (QueryContextAttributesA(&link->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
      remote == nullptr) {
    return "the server sent no certificate";
  }
  static char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const char* reason = nullptr;
  // Only what the server sent and the roots count: nothing is fetched from
  // the network, where no deadline of ours would hold.
  if (!CertGetCertificateChain(chain_engine, remote, nullptr, remote->hCertStore, &para,
                               CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
    format_bounded(other, capacity, "no chain could be built (error %lu)",
                   static_cast<unsigned long>(GetLastError()));
    reason = other;
  } else if (chain->TrustStatus.dwErrorStatus != 0) {
    reason = chain_reason(chain, other, capacity);
  } else {
    wchar_t wide[kHttpTextCapacity];
    MultiByteToWideChar(CP_UTF8, 0, bare, -1, wide, kHttpTextCapacity);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    bool ip = is_ip_literal(bare);
    ssl.pwszServerName = ip ? nullptr : wide;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
      reason = "the SSL policy could not be checked";
    } else if (result.dwError != 0) {
      reason = policy_reason(result.dwError, ip);
      if (reason == nullptr) {
        format_bounded(other, capacity, "the SSL policy refused it (0x%lx)",
                       static_cast<unsigned long>(result.dwError));
        reason = other;
      }
    } else if (ip && !names_address(remote, bare)) {
      reason = "IP address mismatch";
    }
  }
  if (chain != nullptr) CertFreeCertificateChain(chain);
  CertFreeCertificateContext(remote);
  return reason;
}

// The check against the engine for the cafile in force.
const char* check_certificate(Link* link, const char* bare, char* other, size_t capacity) {
  std::lock_guard<std::mutex> hold(engine_lock);
  HCERTCHAINENGINE chain_engine = nullptr;
  if (!current_engine(&chain_engine)) {
    format_bounded(other, capacity, "no trust store: %s", engine_problem);
    return other;
  }
  return check_chain(link, chain_engine, bare, other, capacity);
}

const char* protocol_name(DWORD protocol) {
  if ((protocol & SP_PROT_TLS1_3_CLIENT) != 0) return "TLSv1.3";
  if ((protocol & SP_PROT_TLS1_2_CLIENT) != 0) return "TLSv1.2";
  return nullptr;
}

// Says at level 1 what was agreed; false (logged) below TLS 1.2.
bool report_protocol(Link* link, const char* url) {
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesA(&link->context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return true;
  const char* name = protocol_name(info.dwProtocol);
  if (name == nullptr) {
    log_message(0, "httpget(%s): TLS handshake failed: the server spoke a protocol older than TLS 1.2.", url);
    return false;
  }
  SecPkgContext_SessionInfo session{};
  bool resumed = QueryContextAttributesA(&link->context, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK &&
                 (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
  log_message(1, "httpget(): %s with cipher 0x%lx, %lu bits%s.", name, static_cast<unsigned long>(info.aiCipher),
              static_cast<unsigned long>(info.dwCipherStrength), resumed ? ", session resumed" : "");
  return true;
}

TlsEnd report_failure(SECURITY_STATUS status, ReadEnd waited, const char* url) {
  if (status == SEC_E_INTERNAL_ERROR && waited == ReadEnd::kTimedOut) {
    log_message(0, "httpget(%s): timed out in the TLS handshake.", url);
  } else if (status == SEC_E_INTERNAL_ERROR && waited == ReadEnd::kStopped) {
    log_message(0, "httpget(): stopped.");
  } else if (status == SEC_E_INTERNAL_ERROR && waited == ReadEnd::kClosed) {
    log_message(0, "httpget(%s): TLS handshake failed: connection closed by the server.", url);
  } else if (status == SEC_E_INTERNAL_ERROR) {
    log_message(0, "httpget(%s): TLS handshake failed: %s.", url, strerror(errno));
  } else {
    log_message(0, "httpget(%s): TLS handshake failed: Schannel status 0x%lx.", url,
                static_cast<unsigned long>(status));
  }
  return TlsEnd::kFailed;
}

}  // namespace

bool tls_available(const char*) { return true; }

TlsEnd tls_start(Connection* connection, size_t slot, const char* host, uint32_t, int32_t timeout_s,
                 const char* url) {
  {
    // A cafile that cannot be used refuses before any handshake.
    std::lock_guard<std::mutex> hold(engine_lock);
    HCERTCHAINENGINE unused = nullptr;
    if (!current_engine(&unused)) {
      log_message(0, "httpget(%s): no TLS: %s.", url, engine_problem);
      return TlsEnd::kRefused;
    }
  }
  CredHandle* credentials = credentials_of(slot);
  if (credentials == nullptr) {
    log_message(0, "httpget(%s): TLS set-up failed: no Schannel credentials.", url);
    return TlsEnd::kFailed;
  }
  auto* link = new Link;
  link->slot = slot;
  connection->tls = reinterpret_cast<TlsLink*>(link);
  char bare[kHttpTextCapacity];
  bare_host(host, bare);
  // The server is told the name it is asked for; an address is not a name.
  const char* name = is_ip_literal(bare) ? nullptr : bare;
  ReadEnd waited = ReadEnd::kDone;
  SECURITY_STATUS status =
      handshake(connection, link, credentials, name, transport_deadline(timeout_s), &waited);
  if (status != SEC_E_OK) {
    link->forget_sessions = true;
    return report_failure(status, waited, url);
  }
  char other[kLogMessageMax];
  const char* refused = check_certificate(link, bare, other, sizeof other);
  if (refused != nullptr) {
    link->forget_sessions = true;
    log_message(0, "httpget(%s): certificate refused: %s.", url, refused);
    return TlsEnd::kRefused;
  }
  if (!report_protocol(link, url)) {
    link->forget_sessions = true;
    return TlsEnd::kRefused;
  }
  QueryContextAttributesA(&link->context, SECPKG_ATTR_STREAM_SIZES, &link->sizes);
  return TlsEnd::kUp;
}

bool tls_send(Connection* connection, const char* data, size_t size) {
  Link* link = link_of(connection);
  const SecPkgContext_StreamSizes& sizes = link->sizes;
  size_t room = sizeof link->outgoing - sizes.cbHeader - sizes.cbTrailer;
  size_t piece_max = sizes.cbMaximumMessage < room ? sizes.cbMaximumMessage : room;
  long long deadline = transport_deadline(config.httptimeout);
  while (size > 0) {
    size_t piece = size < piece_max ? size : piece_max;
    char* out = link->outgoing;
    memcpy(out + sizes.cbHeader, data, piece);
    SecBuffer parts[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, out},
                          {static_cast<ULONG>(piece), SECBUFFER_DATA, out + sizes.cbHeader},
                          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, out + sizes.cbHeader + piece},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    if (EncryptMessage(&link->context, 0, &desc, 0) != SEC_E_OK) {
      errno = EPROTO;
      return false;
    }
    size_t total = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
    if (!send_raw(connection->sock, out, total, deadline)) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

namespace {

// Decrypts the first whole record held into plain: SEC_E_OK (perhaps with
// nothing in plain), SEC_E_INCOMPLETE_MESSAGE when more must come, or
// Schannel's status.
SECURITY_STATUS decrypt_record(Link* link) {
  SecBuffer parts[4] = {{static_cast<ULONG>(link->incoming_used), SECBUFFER_DATA, link->incoming},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
  SECURITY_STATUS status = DecryptMessage(&link->context, &desc, 0, nullptr);
  if (status != SEC_E_OK) return status;
  link->plain_start = 0;
  link->plain_end = 0;
  const SecBuffer* extra = nullptr;
  for (const SecBuffer& part : parts) {
    if (part.BufferType == SECBUFFER_DATA && part.cbBuffer <= sizeof link->plain) {
      memcpy(link->plain, part.pvBuffer, part.cbBuffer);
      link->plain_end = part.cbBuffer;
    }
    if (part.BufferType == SECBUFFER_EXTRA) extra = &part;
  }
  keep_extra(link, extra != nullptr ? *extra : SecBuffer{0, SECBUFFER_EMPTY, nullptr});
  return SEC_E_OK;
}

}  // namespace

ssize_t tls_receive(Connection* connection, void* buffer, size_t size, long long deadline_ms, int flags,
                    ReadEnd* end) {
  Link* link = link_of(connection);
  while (link->plain_end == link->plain_start) {
    if (link->closed) return 0;
    SECURITY_STATUS status = link->incoming_used > 0 ? decrypt_record(link) : SEC_E_INCOMPLETE_MESSAGE;
    if (status == SEC_E_OK) continue;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      // The server's closing alert: the end of what it sends.
      link->closed = true;
      return 0;
    }
    if (status != SEC_E_INCOMPLETE_MESSAGE) {
      *end = ReadEnd::kFailed;
      errno = EPROTO;
      return -1;
    }
    ReadEnd got = receive_raw(connection->sock, link, deadline_ms);
    // A server that closes without the closing alert loses nothing: an
    // answer's end is known from its Content-Length.
    if (got == ReadEnd::kClosed) return 0;
    if (got != ReadEnd::kDone) {
      *end = got == ReadEnd::kTooLong ? ReadEnd::kFailed : got;
      return -1;
    }
  }
  size_t held = link->plain_end - link->plain_start;
  size_t taken = size < held ? size : held;
  memcpy(buffer, link->plain + link->plain_start, taken);
  if ((flags & kTransportPeek) == 0) link->plain_start += taken;
  return static_cast<ssize_t>(taken);
}

size_t tls_buffered(const Connection* connection) {
  const Link* link = link_of(connection);
  return link->plain_end - link->plain_start;
}

void tls_end(Connection* connection) {
  Link* link = link_of(connection);
  if (link->have_context) DeleteSecurityContext(&link->context);
  if (link->forget_sessions) release_credentials(link->slot);
  delete link;
  connection->tls = nullptr;
}

void tls_end_pass() {
  for (size_t slot = 0; slot < kHttpSlots; ++slot) release_credentials(slot);
}

#endif  // _WIN32 && VESTREL_SCHANNEL
