/*
 * Turns a request's TLS settings into OpenSSL objects held in one TlsMaterial: extra roots, plus
 * the client certificate and key for the target host. apply_tls_config drives it: read_tls_file
 * reads each file whole, roots go through the process-wide ParsedRoots, and the first client entry
 * whose domain matches is loaded and its key checked against its certificate. The first error
 * stops the work and travels back as text. Certificates and keys are reference counted, so each
 * owning pointer must hold a reference of its own.
 */
#include <cerrno>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"
#include "http_client/tls_material.hpp"

namespace quorvy::http_request {

namespace {

// Uses the oldest entry of this thread's OpenSSL error queue as the detail and drops the rest, so
// they cannot turn up in a later, unrelated message. With an empty queue the result is `what`
// alone.
std::string openssl_error(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Never prompts for a passphrase on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string's own bytes without copying them, so the string must outlive it
// unchanged.
BioPtr memory_bio(const std::string& data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Reads up to the first certificate and ignores what follows, so one file adds one root at most.
std::expected<X509Ptr, std::string> first_pem_certificate(const std::string& pem) {
    auto bio = memory_bio(pem);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!cert) return std::unexpected(openssl_error("no PEM certificate found"));
    return cert;
}

// The certificates of extra-root files as last parsed, each with the exact
// bytes it was parsed from. Every send still reads its files; only when the
// bytes read are the very bytes parsed before is that parse's certificate
// taken again (a file whose content changed in any way is parsed anew), so the
// answer is the parse's own. Failed parses are not kept.
class ParsedRoots {
public:
    std::expected<X509Ptr, std::string> certificate(const std::string& path, const std::string& pem) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->path != path || it->pem != pem) continue;
                entries_.splice(entries_.begin(), entries_, it);
                // The list keeps its reference and the caller gets another, so dropping the entry
                // later leaves the caller's certificate alive.
                X509_up_ref(it->cert.get());
                return X509Ptr(it->cert.get());
            }
        }
        // Parsing runs outside the lock so that other threads need not wait for it. Two threads
        // may then parse the same path at once; the erase below keeps one entry per path, the last
        // one stored.
        auto cert = first_pem_certificate(pem);
        if (!cert || pem.size() > kMaxBytes) return cert;
        X509_up_ref(cert->get());
        Entry entry{path, pem, X509Ptr(cert->get())};
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
        entries_.push_front(std::move(entry));
        while (entries_.size() > kMaxEntries) entries_.pop_back();
        return cert;
    }

private:
    // Together the two limits bound the kept PEM text to 32 entries of 1 MiB (1u << 20 = 1048576
    // bytes), 32 MiB in all. A larger file is still parsed, but anew each time.
    static constexpr std::size_t kMaxEntries = 32;
    static constexpr std::size_t kMaxBytes = 1u << 20;
    struct Entry {
        std::string path;
        std::string pem;
        X509Ptr cert;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
};

ParsedRoots& parsed_roots() {
    static ParsedRoots* roots = new ParsedRoots;  // never destroyed: sends may run while the process ends
    return *roots;
}

// The first certificate in the text becomes the identity and later ones its chain, so the leaf
// must come first. The first decoded key is taken and further keys are ignored.
std::expected<void, std::string> load_pem_identity(TlsMaterial& m, const std::string& pem) {
    auto bio = memory_bio(pem);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, no_passphrase, nullptr);
    if (!infos) return std::unexpected(openssl_error("invalid PEM identity"));
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
            // Freeing infos below releases its own references; without this extra one the material
            // would point at freed certificates.
            X509_up_ref(info->x509);
            if (!m.identity_cert) m.identity_cert.reset(info->x509);
            else m.identity_chain.emplace_back(info->x509);
        }
        if (info->x_pkey && info->x_pkey->dec_pkey && !m.identity_key) {
            EVP_PKEY_up_ref(info->x_pkey->dec_pkey);
            m.identity_key.reset(info->x_pkey->dec_pkey);
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (!m.identity_key) return std::unexpected("invalid PEM identity: no private key found");
    if (!m.identity_cert) return std::unexpected("invalid PEM identity: no certificate found");
    return {};
}

std::expected<void, std::string> load_pkcs12_identity(TlsMaterial& m, const std::string& der,
                                                      const std::string& passphrase) {
    auto bio = memory_bio(der);
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) return std::unexpected(openssl_error("invalid PKCS#12 archive"));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    int ok = PKCS12_parse(p12, passphrase.c_str(), &key, &cert, &ca);
    PKCS12_free(p12);
    if (!ok) return std::unexpected(openssl_error("cannot open PKCS#12 archive"));
    // PKCS12_parse hands its key and certificate references to the caller, so these are taken over
    // without an extra one. The chain's certificates still belong to the stack and need one each.
    m.identity_key.reset(key);
    m.identity_cert.reset(cert);
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) {
        X509* c = sk_X509_value(ca, i);
        X509_up_ref(c);
        m.identity_chain.emplace_back(c);
    }
    if (ca) sk_X509_pop_free(ca, X509_free);
    if (!m.identity_key || !m.identity_cert) return std::unexpected("PKCS#12 archive holds no certificate and key");
    return {};
}

}  // namespace

// The whole of a TLS file, opened beneath checked folders, never a FIFO or
// device; past the bound, a clear error rather than the bytes.
std::expected<std::string, std::string> read_tls_file(const std::string& path, const TlsFiles& files) {
    fs_guard::OsError unreadable;
    auto file = fs_guard::ReadFile::open(path, files.refused, &unreadable);
    // A system error ends here with its own text. A null file with code zero goes on to the
    // allowed folder, if there is one.
    if (!file && unreadable.code != 0) return std::unexpected(unreadable.text);
    if (!file && files.allowed) {
        // The account's own certificate copies: opened without the refusal,
        // kept only when the file opened lies in that folder.
        auto own = fs_guard::ReadFile::open(path, {}, &unreadable);
        if (!own && unreadable.code != 0) return std::unexpected(unreadable.text);
        std::error_code ec;
        const auto allowed = std::filesystem::canonical(*files.allowed, ec);
        // The test uses the path of the file actually opened, not the requested name, so a link
        // inside the folder that leads elsewhere does not pass. The folder itself does not count.
        if (own && !ec && fs_guard::path_within(own->path(), allowed) && own->path() != allowed) file = std::move(own);
    }
    if (!file) {
        // A name that does not resolve reads as the system's text alone.
        std::error_code ec;
        (void)std::filesystem::canonical(path, ec);
        return std::unexpected(ec ? ec.message() : file.error());
    }
    if (!file->is_regular()) return std::unexpected(fs_guard::path_text(file->path()) + " is not a regular file");
    auto data = file->read_all(kMaxTlsFileBytes);
    if (!data && data.error().code == EFBIG)
        return std::unexpected(fs_guard::path_text(file->path()) + " is larger than " +
                               std::to_string(kMaxTlsFileBytes) + " bytes");
    if (!data) return std::unexpected(data.error().text);
    return std::move(*data);
}

// Works on its own copy of the settings and returns it with the domain of the client entry used,
// or no domain when none matched.
std::expected<std::pair<ClientSettings, std::optional<std::string>>, std::string> apply_tls_config(
    ClientSettings settings, const TlsConfig& tls, const std::string& target_host, const TlsFiles& files) {
    auto material = std::make_shared<TlsMaterial>();
    // This can only switch verification off; settings that arrive with it off stay so even when
    // verify_ssl is true.
    if (!tls.verify_ssl) settings.verify_server = false;

    for (const auto& path : tls.ca_certs) {
        auto pem = read_tls_file(path, files);
        if (!pem) return std::unexpected(pem.error());
        auto cert = parsed_roots().certificate(path, *pem);
        if (!cert) return std::unexpected(cert.error());
        material->roots.push_back(std::move(*cert));
    }

    std::optional<std::string> matched;
    for (const auto& entry : tls.client_certs) {
        // Entries are tried in order and the first match decides, so a specific domain must be
        // listed before a broader one. Files of entries that do not match are never read.
        if (!cert_host_matches(target_host, entry.domain)) continue;
        if (entry.cert_type == "pfx") {
            auto der = read_tls_file(entry.cert_path, files);
            if (!der) return std::unexpected(der.error());
            if (auto ok = load_pkcs12_identity(*material, *der, entry.passphrase.value_or("")); !ok)
                return std::unexpected(ok.error());
        } else if (entry.cert_type == "pem") {
            auto cert = read_tls_file(entry.cert_path, files);
            if (!cert) return std::unexpected(cert.error());
            if (!entry.key_path) return std::unexpected("PEM cert requires key_path");
            auto key = read_tls_file(*entry.key_path, files);
            if (!key) return std::unexpected(key.error());
            std::string joined = *cert;
            // Without this line break a certificate file lacking a final newline would run its END
            // line into the key's BEGIN line, and the key would not be found.
            if (!joined.empty() && joined.back() != '\n') joined += '\n';
            joined += *key;
            if (auto ok = load_pem_identity(*material, joined); !ok) return std::unexpected(ok.error());
        } else {
            return std::unexpected("Unknown cert type");
        }
        if (X509_check_private_key(material->identity_cert.get(), material->identity_key.get()) != 1)
            return std::unexpected(openssl_error("the private key does not match the certificate"));
        matched = entry.domain;
        break;
    }

    // With no root and no identity loaded, whatever settings.tls already held is kept.
    if (!material->roots.empty() || material->identity_cert) settings.tls = std::move(material);
    return std::pair{std::move(settings), std::move(matched)};
}

}  // namespace quorvy::http_request
