#pragma once
// The vault cryptography core: stateless operations under every vault
// feature. Keys, the time and every random byte come from the caller; each
// operation returns its result or an error text and changes none of its inputs.
//
//   kdf, dek, vault_key     Argon2id, the data key, random bytes, the probe
//   keyblock                the key block ("kdf" document) and WrapError
//   wrap, open              key wraps and opening a block with a typed secret
//   passphrase, words,      passphrase policy, recovery words, normalisation
//   normalize
//   aad, item, time         associated data, sealing, time stamps
//   wire, envelope          sync payloads, padding, the summary envelope
//   matching                site keys over the public suffix list
//   passkey_records, merge  passkey records and the merge rules
//   rekey                   the re-key chain and key ring

#include "vault_core/aad.hpp"
#include "vault_core/dek.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/item.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/matching.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/open.hpp"
#include "vault_core/passkey_records.hpp"
#include "vault_core/passphrase.hpp"
#include "vault_core/rekey.hpp"
#include "vault_core/time.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wire.hpp"
#include "vault_core/words.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_core {
using dek::Dek;
using kdf::KdfParams;
using keyblock::ChainLink;
using keyblock::PrevKey;
using keyblock::VaultKdf;
using keyblock::Wrap;
using keyblock::WrapError;
using rekey::KeyRing;
using rekey::RekeyFresh;
using rekey::Rekeyed;
using wire::ItemPayload;
using wire::MetaPayload;
}  // namespace quorvy::vault_core
