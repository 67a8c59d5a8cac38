#include "messages/tav_payloads.h"

#define TAV_PAYLOAD_DEFINE(T)                                                        \
    int T::Decode(const std::string& payload)                                        \
    {                                                                                \
        return tav_codec::decode(*this, payload.data(), payload.size());             \
    }                                                                                \
    int T::Encode(std::string& out) const { return tav_codec::encode(*this, out); }  \
    int T::ToText(std::string& out) const { return tav_codec::toText(*this, out); }

TAV_PAYLOAD_DEFINE(TavMsgRqmtItem)
TAV_PAYLOAD_DEFINE(TavMsgProduct)
TAV_PAYLOAD_DEFINE(TavMsgPreference)
TAV_PAYLOAD_DEFINE(TavMsgOsInfo)
TAV_PAYLOAD_DEFINE(TavMsgTimer)
TAV_PAYLOAD_DEFINE(TavMsgNewSession)
TAV_PAYLOAD_DEFINE(TavMsgRondoSession)
TAV_PAYLOAD_DEFINE(TavMsgExistingSession)
TAV_PAYLOAD_DEFINE(TavMsgPostureExit)
TAV_PAYLOAD_DEFINE(TavMsgIpConfigRequest)
TAV_PAYLOAD_DEFINE(TavMsgStepStatus)
TAV_PAYLOAD_DEFINE(TavMsgPopup)
TAV_PAYLOAD_DEFINE(TavMsgCertRequest)
TAV_PAYLOAD_DEFINE(TavMsgPostureCommand)
TAV_PAYLOAD_DEFINE(TavMsgPostureResult)
TAV_PAYLOAD_DEFINE(TavMsgProductList)
TAV_PAYLOAD_DEFINE(TavMsgPreferenceList)
TAV_PAYLOAD_DEFINE(TavMsgRemediationUpdate)
TAV_PAYLOAD_DEFINE(TavMsgRemediationList)
TAV_PAYLOAD_DEFINE(TavMsgAction)
TAV_PAYLOAD_DEFINE(TavMsgPopupReply)
TAV_PAYLOAD_DEFINE(TavMsgCertReply)
TAV_PAYLOAD_DEFINE(TavMsgPreferenceAction)
TAV_PAYLOAD_DEFINE(TavMsgHttpRequest)
TAV_PAYLOAD_DEFINE(TavMsgHttpResponse)
TAV_PAYLOAD_DEFINE(TavMsgDownloaderCallback)
TAV_PAYLOAD_DEFINE(TavMsgProfileStatus)
TAV_PAYLOAD_DEFINE(TavMsgLocale)
TAV_PAYLOAD_DEFINE(TavMsgPhoneHomeData)
TAV_PAYLOAD_DEFINE(TavMsgNotification)
