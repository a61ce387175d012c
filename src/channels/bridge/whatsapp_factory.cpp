#include "channels/bridge/whatsapp_factory.h"

#include "channels/whatsapp/adapter_state.h"
#include "channels/whatsapp/client.h"

namespace vt::channels::bridge {

// WhatsApp needs a client platform registered with the app; this build ships none.
bool whatsapp_available(App& app) { return app.has_state<whatsapp::ClientPlatform>(); }

Result<std::shared_ptr<WhatsAppChannel>> make_whatsapp_adapter(App& app) {
    if (!whatsapp_available(app)) return fail(whatsapp::kNotAvailable);
    return std::shared_ptr<WhatsAppChannel>(std::make_shared<whatsapp::WhatsAppAdapter>(app.state_ptr<whatsapp::ClientPlatform>()));
}

}  // namespace vt::channels::bridge
