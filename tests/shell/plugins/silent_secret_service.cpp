// A stand-in Secret Service that takes the service's name on the session bus
// and never answers: every call addressed to it is dropped unread, so a caller
// waits until its own limit. Prints "ready" once the name is its own.

#include <gio/gio.h>

#include <cstdio>

#include "secret_service_stand_in.h"

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    return vt::test::serve_as_secret_service(bus);
}
