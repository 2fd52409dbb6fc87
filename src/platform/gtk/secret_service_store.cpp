// The secret store on the Secret Service. An item is found by its schema and the attributes
// "service" and "account". Nothing here unlocks a collection, creates one or runs a prompt: a
// locked item or collection, a missing default collection or a missing service simply fails.
// Every operation runs under one process-wide lock and is cancelled when it outlasts the store's
// time-out.
#include "platform/gtk/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/poisonable_mutex.hpp"

namespace kd::platform::gtk {

namespace {

constexpr std::string_view kUnavailable = "the secret store is unavailable";

std::unexpected<std::string> unavailable() { return fail(std::string(kUnavailable)); }

// Every access of the secret store in this process, one at a time; the innermost lock.
PoisonableMutex<int>& store_lock() {
  static PoisonableMutex<int> lock;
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

// One access: the store lock, a time-limited cancellable, a prompt-refusing service with an
// open session and the item's attributes.
class Access {
 public:
  Access(const SecretAddress& address, std::chrono::milliseconds timeout)
      : address_(address), schema_(address.schema), guard_(store_lock().lock()), deadline_(timeout),
        attributes_(schema_, address_) {
    if (!guard_ || address_.service.empty() || address_.account.empty() || attributes_.table == nullptr) return;
    ErrorSlot error;
    service_.ptr = secret_service_open_sync(silent_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            deadline_.get(), error.out());
    if (error.failed() && service_.ptr != nullptr) {
      g_object_unref(service_.ptr);
      service_.ptr = nullptr;
    }
  }

  bool ready() const { return service_.ptr != nullptr; }
  SecretService* service() const { return service_.ptr; }
  GCancellable* cancellable() const { return deadline_.get(); }

  // The items at this address; false when the search failed.
  bool search(SecretSearchFlags flags, ItemList& out) {
    ErrorSlot error;
    out.list = secret_service_search_sync(service_.ptr, schema_.get(), attributes_.table, flags, cancellable(),
                                          error.out());
    return !error.failed();
  }
  GHashTable* attributes() const { return attributes_.table; }
  const SecretSchema* schema() const { return schema_.get(); }
  const std::string& label() const { return address_.label; }

 private:
  const SecretAddress& address_;
  Schema schema_;
  std::optional<PoisonableMutex<int>::Guard> guard_;
  Deadline deadline_;
  Attributes attributes_;
  ObjectRef<SecretService> service_;
};

}  // namespace

namespace {

Result<std::optional<SecureBuffer>> load_item(const SecretAddress& address, std::chrono::milliseconds timeout) {
  Access access(address, timeout);
  if (!access.ready()) return unavailable();
  ItemList items;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  if (!access.search(flags, items)) return unavailable();
  if (items.empty()) return std::optional<SecureBuffer>{};
  if (items.any_locked()) return unavailable();
  SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.list->data));
  if (value == nullptr) return unavailable();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  SecureBuffer bytes(std::string_view(data == nullptr ? "" : data, data == nullptr ? 0 : length));
  secret_value_unref(value);
  return std::optional<SecureBuffer>(std::move(bytes));
}

Status save_item(const SecretAddress& address, std::string_view secret, std::chrono::milliseconds timeout) {
  Access access(address, timeout);
  if (!access.ready()) return unavailable();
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

Status clear_item(const SecretAddress& address, std::chrono::milliseconds timeout) {
  Access access(address, timeout);
  if (!access.ready()) return unavailable();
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
    return load_item(address, timeout_);
  } catch (...) {
    return unavailable();
  }
}

Status SecretServiceStore::save(const SecretAddress& address, std::string_view secret) {
  try {
    return save_item(address, secret, timeout_);
  } catch (...) {
    return unavailable();
  }
}

Status SecretServiceStore::clear(const SecretAddress& address) {
  try {
    return clear_item(address, timeout_);
  } catch (...) {
    return unavailable();
  }
}

}  // namespace kd::platform::gtk
