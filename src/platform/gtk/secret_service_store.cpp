// The secret store on the Secret Service. An item is found by its schema and the attributes
// "service" and "account". Nothing here unlocks a collection, creates one or runs a prompt: a
// locked item or collection, a missing default collection or a missing service simply fails.
// Every operation runs under one process-wide lock and is cancelled when it outlasts the store's
// time-out.
#include "platform/gtk/secret_service_store.hpp"

// The item-path calls (search and secret by D-Bus path) are in the part of the library it marks as
// open to change; they have kept their form since they came.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <condition_variable>
#include <string>
#include <mutex>
#include <thread>

#include "core/poisonable_mutex.hpp"

namespace kd::platform::gtk {

namespace {

constexpr std::string_view kUnavailable = "the secret store is unavailable";

std::unexpected<std::string> unavailable() { return fail(std::string(kUnavailable)); }

// The service opened by an earlier access, kept for the next ones: opening one costs a proxy, the
// negotiation of an encrypted session and several round trips to the daemon, over 10 ms a time on
// a busy machine, and every request of a signed-in account reads the store. Never released: the
// process ends without tearing down.
struct KeptService {
  SecretService* service = nullptr;
  // The D-Bus path of the item the last read found and the address it was found at: while that
  // item stays, the next read at the address asks for its secret at once, without the search.
  std::string item_path;
  std::string item_schema, item_service, item_account;

  bool remembers(const SecretAddress& address) const {
    return !item_path.empty() && item_schema == address.schema && item_service == address.service &&
           item_account == address.account;
  }
  void remember(const SecretAddress& address, const char* path) {
    item_path = path;
    item_schema = address.schema;
    item_service = address.service;
    item_account = address.account;
  }
  void forget_item() { item_path.clear(); }
  void drop() {
    if (service != nullptr) g_object_unref(service);
    service = nullptr;
    forget_item();
  }
};

// Every access of the secret store in this process, one at a time; the innermost lock.
PoisonableMutex<KeptService>& store_lock() {
  static PoisonableMutex<KeptService> lock;
  return lock;
}

// The schema of an address: its name and the attributes "service" and "account".
struct Schema {
  std::string name;
  SecretSchema schema{};
  explicit Schema(std::string_view schema_name) : name(schema_name) {
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  const SecretSchema* get() const { return &schema; }
};

// A Secret Service proxy that refuses every prompt instead of showing it, so no access can ever
// wait for the user.
struct SilentService {
  SecretService parent;
};
struct SilentServiceClass {
  SecretServiceClass parent_class;
};

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt refused");
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt refused");
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void silent_service_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<SecretServiceClass*>(klass);
  c->prompt_sync = refuse_prompt_sync;
  c->prompt_async = refuse_prompt_async;
  c->prompt_finish = refuse_prompt_finish;
}

GType silent_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "KdSilentSecretService", sizeof(SilentServiceClass), silent_service_class_init,
      sizeof(SilentService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// Cancels the operation's GCancellable when the time-out passes first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watchdog_;
};

template <class T>
struct ObjectRef {
  T* ptr = nullptr;
  ObjectRef() = default;
  explicit ObjectRef(T* p) : ptr(p) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  bool failed() const { return error != nullptr; }
};

// The items found by a search, released together.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() {
    if (list != nullptr) g_list_free_full(list, g_object_unref);
  }
  bool empty() const { return list == nullptr; }
  bool any_locked() const {
    for (GList* l = list; l != nullptr; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
    }
    return false;
  }
};

struct Attributes {
  GHashTable* table;
  Attributes(const Schema& schema, const SecretAddress& address)
      : table(secret_attributes_build(schema.get(), "service", address.service.c_str(), "account",
                                      address.account.c_str(), nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
};

// One attempt at an access, under the store lock and the operation's deadline: a prompt-refusing
// service with an open session (the kept one, else a newly opened one, then kept) and the item's
// attributes.
class Access {
 public:
  Access(KeptService& kept, const SecretAddress& address, const Schema& schema, const Attributes& attributes,
         const Deadline& deadline)
      : address_(address), schema_(schema), attributes_(attributes), deadline_(deadline) {
    reused_ = kept.service != nullptr;
    if (!reused_) {
      ErrorSlot error;
      kept.service = secret_service_open_sync(silent_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              deadline_.get(), error.out());
      if (error.failed()) kept.drop();
    }
    service_ = kept.service;
  }

  bool ready() const { return service_ != nullptr; }
  // Whether the service was kept from an earlier access rather than opened for this one.
  bool reused() const { return reused_; }
  SecretService* service() const { return service_; }
  GCancellable* cancellable() const { return deadline_.get(); }

  // The items at this address; false when the search failed.
  bool search(SecretSearchFlags flags, ItemList& out) {
    ErrorSlot error;
    out.list = secret_service_search_sync(service_, schema_.get(), attributes_.table, flags, cancellable(),
                                          error.out());
    return !error.failed();
  }
  GHashTable* attributes() const { return attributes_.table; }
  const SecretSchema* schema() const { return schema_.get(); }
  const std::string& label() const { return address_.label; }
  const SecretAddress& address() const { return address_; }

 private:
  const SecretAddress& address_;
  const Schema& schema_;
  const Attributes& attributes_;
  const Deadline& deadline_;
  SecretService* service_ = nullptr;  // held by the kept service
  bool reused_ = false;
};

// One operation of the store: the store lock, one deadline for the whole operation, then `attempt`
// on the kept service. A kept service goes stale when the daemon restarts or ends its session, so
// a failure on it is not the answer: the service is dropped and the attempt runs once more on a
// newly opened one, whose answer is the answer, as when every access opened a service of its own.
// After any failure nothing is kept.
template <class Attempt>
auto with_access(const SecretAddress& address, std::chrono::milliseconds timeout, Attempt attempt)
    -> decltype(attempt(std::declval<Access&>(), std::declval<KeptService&>())) {
  auto guard = store_lock().lock();
  if (!guard || address.service.empty() || address.account.empty()) return unavailable();
  Schema schema(address.schema);
  Attributes attributes(schema, address);
  if (attributes.table == nullptr) return unavailable();
  Deadline deadline(timeout);
  KeptService& kept = **guard;
  for (;;) {
    Access access(kept, address, schema, attributes, deadline);
    if (!access.ready()) return unavailable();
    auto result = attempt(access, kept);
    if (result) return result;
    kept.drop();
    if (!access.reused()) return result;
  }
}

}  // namespace

namespace {

// The item paths at this address, the unlocked and the locked ones, released together.
struct PathLists {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  PathLists() = default;
  PathLists(const PathLists&) = delete;
  PathLists& operator=(const PathLists&) = delete;
  ~PathLists() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
};

// The secret of the item at `path`; nothing when the daemon has none to give (the item is gone or
// locked) or the call failed.
SecretValue* secret_at(Access& access, const char* path) {
  ErrorSlot error;
  SecretValue* value = secret_service_get_secret_for_dbus_path_sync(access.service(), path, access.cancellable(),
                                                                     error.out());
  if (value != nullptr && error.failed()) {
    secret_value_unref(value);
    return nullptr;
  }
  return value;
}

SecureBuffer taken(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  SecureBuffer bytes(std::string_view(data == nullptr ? "" : data, data == nullptr ? 0 : length));
  secret_value_unref(value);
  return bytes;
}

// A read asks the daemon for the secret of the item the last read at this address found; when
// that gives nothing (the item was removed, replaced or locked since), it asks for the item paths
// and then for the first one's secret, as a first read does. Either way it takes no item objects
// (a proxy per item, each loading its properties and watching for their changes) that a search
// for items builds and that a read never looks at. A locked item at the address fails the read
// as a locked item found by a search does.
Result<std::optional<SecureBuffer>> load_item(Access& access, KeptService& kept) {
  if (kept.remembers(access.address())) {
    if (SecretValue* value = secret_at(access, kept.item_path.c_str())) return std::optional<SecureBuffer>(taken(value));
    kept.forget_item();
  }
  PathLists paths;
  ErrorSlot error;
  if (!secret_service_search_for_dbus_paths_sync(access.service(), access.schema(), access.attributes(),
                                                 access.cancellable(), &paths.unlocked, &paths.locked,
                                                 error.out()) ||
      error.failed()) {
    return unavailable();
  }
  if (paths.locked != nullptr && paths.locked[0] != nullptr) return unavailable();
  if (paths.unlocked == nullptr || paths.unlocked[0] == nullptr) return std::optional<SecureBuffer>{};
  SecretValue* value = secret_at(access, paths.unlocked[0]);
  if (value == nullptr) return unavailable();
  kept.remember(access.address(), paths.unlocked[0]);
  return std::optional<SecureBuffer>(taken(value));
}

Status save_item(Access& access, std::string_view secret) {
  ItemList items;
  if (!access.search(SECRET_SEARCH_ALL, items)) return unavailable();
  if (items.any_locked()) return unavailable();

  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  ErrorSlot error;
  if (!items.empty()) {
    // Replace the value of the existing item; a duplicate left by anything else goes.
    secret_item_set_secret_sync(SECRET_ITEM(items.list->data), value, access.cancellable(), error.out());
    for (GList* extra = items.list->next; extra != nullptr && !error.failed(); extra = extra->next) {
      secret_item_delete_sync(SECRET_ITEM(extra->data), access.cancellable(), error.out());
    }
  } else {
    ObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
        access.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, access.cancellable(), error.out()));
    if (!error.failed() && collection.ptr != nullptr && !secret_collection_get_locked(collection.ptr)) {
      ObjectRef<SecretItem> item(secret_item_create_sync(collection.ptr, access.schema(), access.attributes(),
                                                         access.label().c_str(), value, SECRET_ITEM_CREATE_NONE,
                                                         access.cancellable(), error.out()));
      if (item.ptr == nullptr && !error.failed()) {
        g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "no item");
      }
    } else if (!error.failed()) {
      g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "no unlocked default collection");
    }
  }
  secret_value_unref(value);
  if (error.failed()) return unavailable();
  return ok();
}

Status clear_item(Access& access) {
  ItemList items;
  if (!access.search(SECRET_SEARCH_ALL, items)) return unavailable();
  if (items.any_locked()) return unavailable();
  for (GList* l = items.list; l != nullptr; l = l->next) {
    ErrorSlot error;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), access.cancellable(), error.out()) || error.failed()) {
      return unavailable();
    }
  }
  return ok();
}

}  // namespace

// No exception leaves the store: a failure of any kind is the store being unavailable.
Result<std::optional<SecureBuffer>> SecretServiceStore::load(const SecretAddress& address) {
  try {
    return with_access(address, timeout_, [](Access& access, KeptService& kept) { return load_item(access, kept); });
  } catch (...) {
    return unavailable();
  }
}

Status SecretServiceStore::save(const SecretAddress& address, std::string_view secret) {
  try {
    return with_access(address, timeout_, [secret](Access& access, KeptService& kept) {
      kept.forget_item();
      return save_item(access, secret);
    });
  } catch (...) {
    return unavailable();
  }
}

Status SecretServiceStore::clear(const SecretAddress& address) {
  try {
    return with_access(address, timeout_, [](Access& access, KeptService& kept) {
      kept.forget_item();
      return clear_item(access);
    });
  } catch (...) {
    return unavailable();
  }
}

}  // namespace kd::platform::gtk
