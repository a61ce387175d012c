#pragma once
// What the stand-in Secret Services share: taking the service's name on the
// session bus, saying "ready" and serving until they are ended.

#include <gio/gio.h>

#include <cstdio>

namespace vt::test {

// Takes org.freedesktop.secrets on `bus` (failing rather than queueing behind
// another owner), prints "ready" and runs the main loop; 1 when the name is not
// its own.
inline int serve_as_secret_service(GDBusConnection* bus) {
    GError* error = nullptr;
    // 4: fail rather than queue behind another owner.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "RequestName failed: %s\n", error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: the primary owner.
    if (result != 1) {
        std::fprintf(stderr, "the name org.freedesktop.secrets is taken (%u)\n", result);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

}  // namespace vt::test
