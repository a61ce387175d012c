// A stand-in Secret Service on the session bus holding a few secrets, some of
// them in a locked keyring whose unlock prompt the user always dismisses: an
// unlock request answers with a prompt, and that prompt completes dismissed.
// The items are given as arguments, "locked:KEY=SECRET" or "open:KEY=SECRET",
// and carry the attributes the application's credential schema writes.
// Prints "ready" once the service's name is its own.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "secret_service_stand_in.h"

namespace {

// Introspection data parsed once in main into node_info; each registered object takes one
// interface from it, and GDBus checks incoming calls and argument types against it before any
// handler below runs.
constexpr const char* kXml = R"(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>)";

// The service object's path; main builds every item path under it.
constexpr const char* kServicePath = "/org/freedesktop/secrets";
// The one path every OpenSession hands out; sessions keep no state, so all callers share it and
// Close has nothing to release.
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

// One secret given on the command line: key is both its "key" attribute and its Label, and locked
// decides which search list it lands in and whether GetSecrets returns it.
struct Item {
    std::string path;
    std::string key;
    std::string secret;
    bool locked;
};

// Set in main before any object is registered; interface() reads it, so no lookup may come
// earlier.
GDBusNodeInfo* node_info = nullptr;
// Filled from argv before the bus objects exist and not changed afterwards, so pointers from
// item_at stay valid while the main loop runs.
std::vector<Item> items;
// Numbers the prompt objects: the first Unlock that finds a locked item gets p1, the next p2, so a
// repeated unlock gets a fresh prompt path.
int prompt_count = 0;

// Null for a name kXml does not declare.
GDBusInterfaceInfo* interface(const char* name) { return g_dbus_node_info_lookup_interface(node_info, name); }

// Exact match on the object path; null for a path main did not make, which callers treat as no
// item.
const Item* item_at(const char* path) {
    for (const Item& item : items) {
        if (item.path == path) return &item;
    }
    return nullptr;
}

// The attributes of the application's credential schema.
GVariant* attributes_of(const Item& item) {
    // Builds a floating value; matches sinks and releases it itself.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", "app.vaxotrel.Credential");
    g_variant_builder_add(&builder, "{ss}", "service", "VaxoTrel");
    g_variant_builder_add(&builder, "{ss}", "key", item.key.c_str());
    return g_variant_builder_end(&builder);
}

// True when every pair in wanted is present on the item with an equal value; extra item attributes
// are ignored and an empty wanted matches every item. Example: {"key":"provider:missing"} matches
// no item given on the command line.
bool matches(const Item& item, GVariant* wanted) {
    GVariant* have = attributes_of(item);
    g_variant_ref_sink(have);
    GVariantIter iter;
    g_variant_iter_init(&iter, wanted);
    const char* name = nullptr;
    const char* value = nullptr;
    bool all = true;
    // The loop ends at the first pair that does not match.
    while (all && g_variant_iter_next(&iter, "{&s&s}", &name, &value)) {
        const char* own = nullptr;
        // A name the item lacks makes the lookup false, and && skips strcmp on a null own.
        all = g_variant_lookup(have, name, "&s", &own) && std::strcmp(own, value) == 0;
    }
    g_variant_unref(have);
    return all;
}

// Prompt and Dismiss end the same way: the empty reply is queued first, then Completed with
// dismissed TRUE, so the caller has its answer before the signal.
void prompt_call(GDBusConnection* bus, const char*, const char* path, const char*, const char* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The user closes the unlock dialog: the prompt completes dismissed, nothing unlocked.
    if (std::strcmp(method, "Prompt") == 0 || std::strcmp(method, "Dismiss") == 0) {
        // The Completed result is an empty object-path array, wrapped into the v by the format
        // string.
        GVariant* nothing = g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0);
        // A null destination broadcasts from the prompt's own path, where a caller waiting on that
        // prompt listens.
        g_dbus_connection_emit_signal(bus, nullptr, path, "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", TRUE, nothing), nullptr);
    }
}

// Method calls only; prompt objects have no properties.
const GDBusInterfaceVTable kPromptTable = {prompt_call, nullptr, nullptr, {}};

// Handles the four Service methods; since GDBus has checked argument types against kXml, each
// g_variant_get format matches its arguments.
void service_call(GDBusConnection* bus, const char*, const char*, const char*, const char* method, GVariant* args,
                  GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "OpenSession") == 0) {
        const char* algorithm = nullptr;
        // The input variant is skipped by passing null.
        g_variant_get(args, "(&sv)", &algorithm, nullptr);
        if (std::strcmp(algorithm, "plain") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "only the plain algorithm is offered");
            return;
        }
        // With plain no keys are exchanged: the output is an empty string and the session is
        // always kSessionPath.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(vo)", g_variant_new_string(""), kSessionPath));
    } else if (std::strcmp(method, "SearchItems") == 0) {
        // A new reference to the a{ss}, released after the loop.
        GVariant* wanted = g_variant_get_child_value(args, 0);
        GVariantBuilder open;
        GVariantBuilder locked;
        g_variant_builder_init(&open, G_VARIANT_TYPE("ao"));
        g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
        for (const Item& item : items) {
            // Each matching item goes into exactly one list by its locked flag. Example: for
            // "locked:provider:locked=s" a search on that key returns an empty first list and the
            // item's path in the second.
            if (matches(item, wanted)) g_variant_builder_add(item.locked ? &locked : &open, "o", item.path.c_str());
        }
        g_variant_unref(wanted);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoao)", &open, &locked));
    } else if (std::strcmp(method, "Unlock") == 0) {
        GVariantIter* objects = nullptr;
        g_variant_get(args, "(ao)", &objects);
        GVariantBuilder open;
        g_variant_builder_init(&open, G_VARIANT_TYPE("ao"));
        bool needs_prompt = false;
        const char* path = nullptr;
        // "&o" borrows from the iterator, so path is valid only until objects is freed.
        while (g_variant_iter_next(objects, "&o", &path)) {
            const Item* item = item_at(path);
            // Only items already open come back as unlocked; unknown paths are neither returned
            // nor prompted for.
            if (item && !item->locked) g_variant_builder_add(&open, "o", path);
            needs_prompt = needs_prompt || (item && item->locked);
        }
        g_variant_iter_free(objects);
        // "/" is the Secret Service's answer for no prompt needed.
        std::string prompt = "/";
        if (needs_prompt) {
            prompt = "/org/freedesktop/secrets/prompt/p" + std::to_string(++prompt_count);
            // A new prompt object for each Unlock that found a locked item; since dismissing never
            // clears locked, asking again always yields another prompt.
            g_dbus_connection_register_object(bus, prompt.c_str(), interface("org.freedesktop.Secret.Prompt"), &kPromptTable, nullptr,
                                              nullptr, nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoo)", &open, prompt.c_str()));
    } else if (std::strcmp(method, "GetSecrets") == 0) {
        GVariantIter* wanted = nullptr;
        const char* session = nullptr;
        // The session path is echoed into each secret, not checked against kSessionPath.
        g_variant_get(args, "(ao&o)", &wanted, &session);
        GVariantBuilder secrets;
        g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
        const char* path = nullptr;
        while (g_variant_iter_next(wanted, "&o", &path)) {
            const Item* item = item_at(path);
            if (!item || item->locked) continue;  // locked items are left out
            // The secret's bytes as an ay, element size 1; the empty parameters fit the plain
            // algorithm.
            GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item->secret.data(), item->secret.size(), 1);
            GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
            // The @ay forms take the prebuilt byte arrays as they are.
            g_variant_builder_add(&secrets, "{o(o@ay@ays)}", path, session, parameters, value, "text/plain");
        }
        g_variant_iter_free(wanted);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &secrets));
    }
}

const GDBusInterfaceVTable kServiceTable = {service_call, nullptr, nullptr, {}};

// Serves Close, which has no session state to drop, so it only replies empty.
void session_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, GDBusMethodInvocation* invocation,
                  gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kSessionTable = {session_call, nullptr, nullptr, {}};

// Property getter shared by every item object; the object path chooses the item.
GVariant* item_property(GDBusConnection*, const char*, const char* path, const char*, const char* name, GError** error, gpointer) {
    const Item* item = item_at(path);
    if (!item) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such item");
        return nullptr;
    }
    if (std::strcmp(name, "Locked") == 0) return g_variant_new_boolean(item->locked);
    if (std::strcmp(name, "Attributes") == 0) return attributes_of(*item);
    if (std::strcmp(name, "Label") == 0) return g_variant_new_string(item->key.c_str());
    return g_variant_new_uint64(0);  // Created, Modified
}

// A getter only, no method or set handler.
const GDBusInterfaceVTable kItemTable = {nullptr, item_property, nullptr, {}};

}  // namespace

// Parses every argument before touching the bus, so a malformed item exits with 2 and nothing is
// registered.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto colon = arg.find(':');
        // The first '=' after the colon splits key from secret. Example
        // "open:provider:open=sk-open": colon at 4 gives state "open", '=' at 18 gives key
        // "provider:open" and secret "sk-open"; a secret may itself hold '='.
        auto equals = arg.find('=', colon == std::string::npos ? 0 : colon);
        std::string state = arg.substr(0, colon);
        if (colon == std::string::npos || equals == std::string::npos || (state != "locked" && state != "open")) {
            std::fprintf(stderr, "an item reads locked:KEY=SECRET or open:KEY=SECRET, not %s\n", argv[i]);
            return 2;
        }
        // Locked items sit in the "login" keyring, open ones in the "session" keyring.
        std::string path =
            std::string(kServicePath) + "/collection/" + (state == "locked" ? "login" : "session") + "/i" + std::to_string(i);
        // The suffix is the argument index, so paths stay unique: a locked second argument becomes
        // .../collection/login/i2.
        items.push_back({path, arg.substr(colon + 1, equals - colon - 1), arg.substr(equals + 1), state == "locked"});
    }

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    // Has to precede the registrations below, which look their interfaces up in node_info.
    node_info = g_dbus_node_info_new_for_xml(kXml, &error);
    if (!node_info) {
        std::fprintf(stderr, "bad interface description: %s\n", error->message);
        return 1;
    }
    // Objects exist before the name is requested, so a caller that waits for "ready" finds them
    // all in place.
    g_dbus_connection_register_object(bus, kServicePath, interface("org.freedesktop.Secret.Service"), &kServiceTable, nullptr, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(bus, kSessionPath, interface("org.freedesktop.Secret.Session"), &kSessionTable, nullptr, nullptr,
                                      nullptr);
    for (const Item& item : items) {
        g_dbus_connection_register_object(bus, item.path.c_str(), interface("org.freedesktop.Secret.Item"), &kItemTable, nullptr, nullptr,
                                          nullptr);
    }

    // Exits with 1 when another owner holds org.freedesktop.secrets; otherwise the main loop runs
    // the handlers above.
    return vt::test::serve_as_secret_service(bus);
}
