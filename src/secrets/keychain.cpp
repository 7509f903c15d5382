/*
 * Reads one password from the Secret Service over a private session-bus connection that lives for
 * a single get_password call. The names are checked first, when the Entry is made. The read then
 * searches by attributes, insists on exactly one match, unlocks it if needed, opens a session and
 * fetches the secret through that session. Method calls to the store are built by new_call and
 * sent by call, which checks the reply's signature, so the code after it can walk the arguments
 * without testing their types. Failures come back as errors whose variant tells an unreachable
 * store from one that answered badly.
 */
#include "secrets/keychain.h"

#include <dbus/dbus.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "secrets/part.h"

namespace tolvane::secrets::keychain {

namespace {

using base::Error;
using base::Result;
using base::Status;

// The bus name that new_call addresses; the service object at the path below takes the search,
// unlock and session calls, while items and prompts have paths of their own.
constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";
constexpr const char* SERVICE_INTERFACE = "org.freedesktop.Secret.Service";
constexpr const char* ITEM_INTERFACE = "org.freedesktop.Secret.Item";
constexpr const char* PROMPT_INTERFACE = "org.freedesktop.Secret.Prompt";
// A prompt or collection path of "/" means "none".
constexpr const char* NO_OBJECT = "/";

// Bus errors that mean the store cannot be reached or will not open, as
// opposed to a store that answered with a failure.
constexpr const char* ACCESS_ERRORS[] = {
    DBUS_ERROR_SERVICE_UNKNOWN,
    DBUS_ERROR_NAME_HAS_NO_OWNER,
    DBUS_ERROR_NO_REPLY,
    DBUS_ERROR_TIMEOUT,
    DBUS_ERROR_TIMED_OUT,
    DBUS_ERROR_DISCONNECTED,
    DBUS_ERROR_NO_SERVER,
    DBUS_ERROR_SPAWN_FAILED,
    DBUS_ERROR_ACCESS_DENIED,
    "org.freedesktop.DBus.Error.SpawnChildExited",
    "org.freedesktop.DBus.Error.Spawn.ChildExited",
    "org.freedesktop.DBus.Error.Spawn.ExecFailed",
    "org.freedesktop.Secret.Error.IsLocked",
    "org.freedesktop.Secret.Error.NoSession",
};

Error no_entry() { return Error::make(NO_ENTRY, "No matching entry found in secure storage"); }

// The reason appears twice: inside the full message and, in quotes, alone as the last argument. A
// dismissed prompt gives "Couldn't access platform secure storage: the unlock prompt was
// dismissed".
Error no_storage_access(const std::string& why) {
  return Error::make(NO_STORAGE_ACCESS, fmt::format("Couldn't access platform secure storage: {}", why),
                     fmt::format("\"{}\"", why));
}

// For a store that was reached but answered with something unusable, and for running out of
// memory.
Error platform_failure(const std::string& why) {
  return Error::make(PLATFORM_FAILURE, fmt::format("Platform secure storage failure: {}", why),
                     fmt::format("\"{}\"", why));
}

Error invalid(const std::string& attribute, const std::string& why) {
  return Error::make(INVALID, fmt::format("Attribute {} is invalid: {}", attribute, why),
                     fmt::format("\"{}\", \"{}\"", attribute, why));
}

// Owns a DBusError for the length of one call.
struct BusError {
  DBusError e;
  // libdbus requires an initialised error before it is passed to a call, and the destructor frees
  // the texts that a failed call stored in it.
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  bool set() const { return dbus_error_is_set(&e); }
  // Falls back from the message to the error's name when the message is missing or empty, so the
  // user gets some reason. The text is copied and outlives the error.
  std::string text() const {
    if (e.message != nullptr && *e.message != '\0') return e.message;
    return e.name != nullptr ? e.name : "unknown D-Bus error";
  }
  // The bus error as one of the client's errors.
  Error to_error() const {
    // Meaningful only once set() is true. The name decides the variant: IsLocked is in the list
    // and becomes NoStorageAccess, while a name outside it, such as
    // org.freedesktop.DBus.Error.UnknownMethod, becomes PlatformFailure.
    for (const char* name : ACCESS_ERRORS) {
      if (dbus_error_has_name(&e, name)) return no_storage_access(text());
    }
    return platform_failure(text());
  }
};

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private session-bus connection, closed and released on every path.
struct ConnectionClose {
  // A private connection must be closed before its last reference is dropped; the unref alone does
  // not close it.
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

Error out_of_memory() { return platform_failure("out of memory"); }

Result<Connection> connect_session_bus() {
  // libdbus needs this before any connection when it may be used from more
  // than one thread; it is idempotent.
  if (!dbus_threads_init_default()) return base::fail(out_of_memory());
  BusError err;
  // Private rather than shared, because closing a shared connection is not allowed and other users
  // of it in the process would be affected.
  DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
  if (raw == nullptr) {
    return base::fail(no_storage_access(err.set() ? err.text() : "cannot connect to the session bus"));
  }
  Connection conn(raw);
  // A vanished bus must be an error of this call, never an exit of the run.
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  return conn;
}

// The path is either the service's constant or an object path taken from one of the store's
// replies. The returned message is owned, so an early return in a caller frees it.
Result<Message> new_call(const char* path, const char* interface, const char* method) {
  DBusMessage* m = dbus_message_new_method_call(SECRETS_NAME, path, interface, method);
  if (m == nullptr) return base::fail(out_of_memory());
  return Message(m);
}

// Sends a call and waits for its reply, checking the reply's signature.
Result<Message> call(DBusConnection* conn, DBusMessage* msg, const char* reply_signature) {
  // Blocks until the reply, an error or the default timeout. Other messages that arrive meanwhile
  // stay queued on the connection, which run_prompt relies on. An error reply also comes back as a
  // null message with the error set.
  BusError err;
  DBusMessage* raw = dbus_connection_send_with_reply_and_block(conn, msg, DBUS_TIMEOUT_USE_DEFAULT, &err.e);
  if (raw == nullptr) {
    if (err.set()) return base::fail(err.to_error());
    return base::fail(no_storage_access("no reply from the secret service"));
  }
  Message reply(raw);
  // Callers read replies with bare iterators, so a reply of another shape must stop here. An empty
  // signature means a reply without arguments.
  if (!dbus_message_has_signature(reply.get(), reply_signature)) {
    return base::fail(platform_failure(fmt::format("unexpected reply to {} with signature \"{}\"",
                                                   dbus_message_get_member(msg),
                                                   dbus_message_get_signature(reply.get()))));
  }
  return reply;
}

// libdbus wants the address of the character pointer and copies the text into the message. The
// text must be valid UTF-8, and c_str() would end it at a NUL. False means out of memory.
bool append_string(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

bool append_object_paths(DBusMessageIter* it, const std::vector<std::string>& paths) {
  DBusMessageIter array;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array)) return false;
  for (const auto& path : paths) {
    const char* p = path.c_str();
    if (!dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &p)) {
      // An opened container must be closed or abandoned before the message is released; abandoning
      // suits a message that will not be sent.
      dbus_message_iter_abandon_container(it, &array);
      return false;
    }
  }
  return dbus_message_iter_close_container(it, &array);
}

// Reads an array of object paths at the iterator and advances past it.
std::vector<std::string> read_object_paths(DBusMessageIter* it) {
  // The iterator must stand on an array. An empty array reports no element type, so the loop does
  // not run and the result is empty.
  std::vector<std::string> out;
  DBusMessageIter array;
  dbus_message_iter_recurse(it, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH) {
    const char* p = nullptr;
    dbus_message_iter_get_basic(&array, &p);
    out.emplace_back(p);
    dbus_message_iter_next(&array);
  }
  // Moves the outer iterator on, so that two calls in a row read two neighbouring arrays, as
  // search_items does.
  dbus_message_iter_next(it);
  return out;
}

// The pointer leads into the message, so the path is copied into the returned string before the
// caller's reply is freed.
std::string read_object_path(DBusMessageIter* it) {
  const char* p = nullptr;
  dbus_message_iter_get_basic(it, &p);
  dbus_message_iter_next(it);
  return p;
}

// Opens a session that transfers secrets unencrypted: the bus is private to
// the user, and the value is the caller's to protect from here on.
Result<std::string> open_session(DBusConnection* conn) {
  // The call takes the algorithm name and a variant holding its input, which is an empty string
  // for "plain". The reply is the algorithm's output and the session path that read_secret must
  // pass on. The session belongs to this connection, so both calls have to use the same one.
  auto msg = new_call(SECRETS_PATH, SERVICE_INTERFACE, "OpenSession");
  if (!msg) return base::fail(msg.error());
  DBusMessageIter it, variant;
  dbus_message_iter_init_append(msg->get(), &it);
  if (!append_string(&it, "plain")) return base::fail(out_of_memory());
  if (!dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING, &variant)) {
    return base::fail(out_of_memory());
  }
  if (!append_string(&variant, "")) {
    dbus_message_iter_abandon_container(&it, &variant);
    return base::fail(out_of_memory());
  }
  if (!dbus_message_iter_close_container(&it, &variant)) return base::fail(out_of_memory());

  auto reply = call(conn, msg->get(), "vo");
  if (!reply) return base::fail(reply.error());
  DBusMessageIter r;
  dbus_message_iter_init(reply->get(), &r);
  dbus_message_iter_next(&r);  // the algorithm's output, empty for "plain"
  return read_object_path(&r);
}

struct SearchResult {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  // The unique bus name of the store, for noticing that it went away.
  std::string owner;
};

// Sends the attributes as a dictionary of strings, and the store returns the items that match them
// all. No match is a success with two empty lists; get_password decides what that means.
Result<SearchResult> search_items(DBusConnection* conn, const std::map<std::string, std::string>& attributes) {
  auto msg = new_call(SECRETS_PATH, SERVICE_INTERFACE, "SearchItems");
  if (!msg) return base::fail(msg.error());
  DBusMessageIter it, dict;
  dbus_message_iter_init_append(msg->get(), &it);
  if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{ss}", &dict)) return base::fail(out_of_memory());
  for (const auto& [key, value] : attributes) {
    DBusMessageIter entry;
    // A dictionary entry takes no signature of its own, hence the null. The chain stops at the
    // first step that fails.
    if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !append_string(&entry, key) || !append_string(&entry, value) ||
        !dbus_message_iter_close_container(&dict, &entry)) {
      dbus_message_iter_abandon_container(&it, &dict);
      return base::fail(out_of_memory());
    }
  }
  if (!dbus_message_iter_close_container(&it, &dict)) return base::fail(out_of_memory());

  auto reply = call(conn, msg->get(), "aoao");
  if (!reply) return base::fail(reply.error());
  SearchResult result;
  DBusMessageIter r;
  dbus_message_iter_init(reply->get(), &r);
  // The reply holds the unlocked items first and the locked ones second, and each read advances
  // the iterator, so these two lines must keep their order.
  result.unlocked = read_object_paths(&r);
  result.locked = read_object_paths(&r);
  // Without a sender the owner stays empty, and run_prompt then does not watch for the store going
  // away.
  if (const char* sender = dbus_message_get_sender(reply->get())) result.owner = sender;
  return result;
}

// Passing an error makes libdbus wait for the bus's answer, so the rule is active once this
// returns and a refused rule is reported.
Status add_match(DBusConnection* conn, const std::string& rule) {
  BusError err;
  dbus_bus_add_match(conn, rule.c_str(), &err.e);
  if (err.set()) return base::fail(err.to_error());
  return {};
}

// Shows the store's prompt and waits for its answer. Returns whether the
// user went through with it (false: dismissed).
Result<bool> run_prompt(DBusConnection* conn, const std::string& prompt, const std::string& owner) {
  // Subscribe before starting the prompt so that the answer cannot be missed.
  auto added = add_match(conn, fmt::format("type='signal',interface='{}',member='Completed',path='{}'",
                                           PROMPT_INTERFACE, prompt));
  if (!added) return base::fail(added.error());
  // The bus announces here when the store's unique name loses its owner. Without this rule, a
  // store that exits during the prompt would leave the wait below without an end.
  if (!owner.empty()) {
    added = add_match(conn, fmt::format("type='signal',sender='{}',interface='{}',member='NameOwnerChanged',"
                                        "arg0='{}'",
                                        DBUS_SERVICE_DBUS, DBUS_INTERFACE_DBUS, owner));
    if (!added) return base::fail(added.error());
  }

  auto msg = new_call(prompt.c_str(), PROMPT_INTERFACE, "Prompt");
  if (!msg) return base::fail(msg.error());
  DBusMessageIter it;
  dbus_message_iter_init_append(msg->get(), &it);
  // No parent window: a command-line program has none to offer.
  if (!append_string(&it, "")) return base::fail(out_of_memory());
  // This reply only confirms that the prompt was started; the user's answer comes later as the
  // Completed signal.
  auto reply = call(conn, msg->get(), "");
  if (!reply) return base::fail(reply.error());

  // The person at the keyboard may take their time; only the store or the
  // bus going away ends the wait early.
  for (;;) {
    // The queue is emptied before blocking, because the answer may already have been queued while
    // the calls above waited for their replies. Blocking first could then wait for a message that
    // has already arrived.
    while (DBusMessage* raw = dbus_connection_pop_message(conn)) {
      Message m(raw);
      if (dbus_message_is_signal(m.get(), PROMPT_INTERFACE, "Completed") &&
          dbus_message_has_path(m.get(), prompt.c_str())) {
        // The arguments are a dismissed flag and a variant with the result; only the flag is read.
        // It is inverted on return, so a flag of TRUE gives false and unlock reports the
        // dismissal.
        if (!dbus_message_has_signature(m.get(), "bv")) {
          return base::fail(platform_failure("unexpected prompt answer"));
        }
        DBusMessageIter r;
        dbus_message_iter_init(m.get(), &r);
        dbus_bool_t dismissed = FALSE;
        dbus_message_iter_get_basic(&r, &dismissed);
        return !dismissed;
      }
      if (dbus_message_is_signal(m.get(), DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // The arguments are the name, its old owner and its new owner; an empty new owner means
        // the name is gone. With owner ":1.42", the signal (":1.42", ":1.42", "") ends the wait,
        // while one about another name is skipped. Arguments of other types make the call return
        // false, and the signal is ignored.
        if (dbus_message_get_args(m.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                  DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
            owner == name && *new_owner == '\0') {
          return base::fail(no_storage_access("the secret service went away during the unlock prompt"));
        }
      }
      // libdbus queues this signal itself when the connection drops, so it needs no match rule.
      if (dbus_message_is_signal(m.get(), DBUS_INTERFACE_LOCAL, "Disconnected")) {
        return base::fail(no_storage_access("the session bus went away during the unlock prompt"));
      }
    }
    // Waits without a time limit and only moves data, leaving received messages in the queue for
    // the loop above. False means that the connection is closed.
    if (!dbus_connection_read_write(conn, -1)) {
      return base::fail(no_storage_access("the session bus went away during the unlock prompt"));
    }
  }
}

// Asks the store to unlock the objects. The reply lists those unlocked at once and gives a prompt
// path; "/" means that no prompt is needed and the call is finished. Any other path is run as a
// prompt, and a dismissal becomes NoStorageAccess.
Status unlock(DBusConnection* conn, const std::vector<std::string>& objects, const std::string& owner) {
  auto msg = new_call(SECRETS_PATH, SERVICE_INTERFACE, "Unlock");
  if (!msg) return base::fail(msg.error());
  DBusMessageIter it;
  dbus_message_iter_init_append(msg->get(), &it);
  if (!append_object_paths(&it, objects)) return base::fail(out_of_memory());
  auto reply = call(conn, msg->get(), "aoo");
  if (!reply) return base::fail(reply.error());
  DBusMessageIter r;
  dbus_message_iter_init(reply->get(), &r);
  dbus_message_iter_next(&r);  // the objects unlocked without a prompt
  std::string prompt = read_object_path(&r);
  if (prompt == NO_OBJECT) return {};
  auto done = run_prompt(conn, prompt, owner);
  if (!done) return base::fail(done.error());
  if (!*done) return base::fail(no_storage_access("the unlock prompt was dismissed"));
  return {};
}

// Fetches the item's secret through a session opened on the same connection. The reply is one
// structure: session path, parameters, value bytes and content type. The first two are stepped
// over and the last is not read.
Result<std::string> read_secret(DBusConnection* conn, const std::string& item, const std::string& session) {
  auto msg = new_call(item.c_str(), ITEM_INTERFACE, "GetSecret");
  if (!msg) return base::fail(msg.error());
  DBusMessageIter it;
  dbus_message_iter_init_append(msg->get(), &it);
  const char* s = session.c_str();
  if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s)) return base::fail(out_of_memory());
  auto reply = call(conn, msg->get(), "(oayays)");
  if (!reply) return base::fail(reply.error());

  DBusMessageIter r, fields, bytes;
  dbus_message_iter_init(reply->get(), &r);
  dbus_message_iter_recurse(&r, &fields);
  dbus_message_iter_next(&fields);  // session
  dbus_message_iter_next(&fields);  // parameters, empty for "plain"
  dbus_message_iter_recurse(&fields, &bytes);
  const char* data = nullptr;
  int length = 0;
  // Yields a pointer into the reply and a byte count. The bytes are copied by length, so a NUL
  // within the value is kept. An empty value may come with a null pointer, which must not reach
  // the string constructor.
  dbus_message_iter_get_fixed_array(&bytes, &data, &length);
  return std::string(data == nullptr ? "" : data, data == nullptr ? 0 : static_cast<std::size_t>(length));
}

// libdbus aborts the process on a string that is not UTF-8 or holds a NUL,
// so every text sent must pass this first.
std::optional<std::string> bus_text_problem(const std::string& text) {
  // Must come before the UTF-8 check, which reads a C string and stops at the first NUL: for "ab",
  // a NUL and a bad byte, it would see only "ab" and accept the text.
  if (text.find('\0') != std::string::npos) return "it contains a NUL character";
  BusError err;
  if (!dbus_validate_utf8(text.c_str(), &err.e)) return "it is not valid UTF-8";
  return std::nullopt;
}

}  // namespace

// The Entry constructor is private and this function is its friend, so names pass these checks
// before get_password sends them. The service is checked first, so it is the one reported when
// both are bad.
Result<Entry> impl::open_entry(std::string service, std::string user) {
  if (auto why = bus_text_problem(service)) return base::fail(invalid("service", *why));
  if (auto why = bus_text_problem(user)) return base::fail(invalid("username", *why));
  return Entry(std::move(service), std::move(user));
}

Result<std::string> impl::get_password(const Entry& entry) {
  auto conn = connect_session_bus();
  if (!conn) return base::fail(conn.error());

  auto found = search_items(conn->get(), {{"service", entry.service()}, {"username", entry.user()}});
  if (!found) return base::fail(found.error());
  // Locked and unlocked matches are counted together, so one of each is already ambiguous. This is
  // settled before unlocking, and the user is not prompted for an entry that would be refused
  // anyway. Items /a and /b give "Entry is matched by 2 credentials: [/a, /b]".
  std::vector<std::string> items = found->unlocked;
  items.insert(items.end(), found->locked.begin(), found->locked.end());
  if (items.empty()) return base::fail(no_entry());
  if (items.size() > 1) {
    std::string list = fmt::format("[{}]", fmt::join(items, ", "));
    return base::fail(Error::make(AMBIGUOUS, fmt::format("Entry is matched by {} credentials: {}", items.size(), list),
                                  list));
  }
  const std::string& item = items.front();

  // Exactly one item matched, so a non-empty locked list holds just that item. It must be unlocked
  // before its secret is requested.
  if (!found->locked.empty()) {
    auto unlocked = unlock(conn->get(), found->locked, found->owner);
    if (!unlocked) return base::fail(unlocked.error());
  }

  auto session = open_session(conn->get());
  if (!session) return base::fail(session.error());
  auto secret = read_secret(conn->get(), item, *session);
  if (!secret) return base::fail(secret.error());
  // The store holds plain bytes, but callers are promised text. A value saved in Latin-1, such as
  // a lone byte 0xE9 for an accented e, fails here with BadEncoding.
  if (!base::is_valid_utf8(*secret)) return base::fail(Error::make(BAD_ENCODING, "Data is not UTF-8 encoded"));
  return secret;
}

}  // namespace tolvane::secrets::keychain
