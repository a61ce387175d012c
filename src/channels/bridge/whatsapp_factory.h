#pragma once
// Where the bridge gets its WhatsApp adapters from.

#include <memory>

#include "channels/types/whatsapp_channel.h"
#include "core/app.h"
#include "util/result.h"

namespace vt::channels::bridge {

// A new, idle WhatsApp adapter, or the reason none can be made.
Result<std::shared_ptr<WhatsAppChannel>> make_whatsapp_adapter(App& app);

// Whether this build can connect WhatsApp channels at all, so the front end can say so before the
// user starts one.
bool whatsapp_available(App& app);

}  // namespace vt::channels::bridge
