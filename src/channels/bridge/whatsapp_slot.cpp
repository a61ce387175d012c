#include "channels/bridge/whatsapp_slot.h"

namespace vt::channels::bridge {

// This build carries no WhatsApp client yet; connecting says so plainly.
Result<std::shared_ptr<WhatsAppChannel>> make_whatsapp_adapter(App&) {
    return fail("WhatsApp channels are not available in this version of VaxoTrel");
}

}  // namespace vt::channels::bridge
