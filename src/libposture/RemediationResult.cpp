#include "libposture/RemediationResult.h"

#include "libcommon/gettext/qx_gettext.h"
#include "libcommoncpp/UserSession.h"

namespace {

struct ResultTexts {
    int code;
    const char* text;     // null: none
    const char* message;  // catalogue message id; null: none
};

// The message ids are the catalogue's keys: keep them byte for byte.
const ResultTexts kResults[] = {
    {REM_SUCCESS, "Success.", nullptr},
    {REM_ASYNC_DOWNLOAD, "Async file download.", nullptr},
    {REM_UPDATE_LAUNCHED, "Update launched successfully, but not sure of the result.", nullptr},
    {REM_LAUNCHED, "Remediation launched successfully, but not sure of the result.", nullptr},
    {REM_MESSAGE_ONLY, "The remediation has only a message to user.", nullptr},
    {REM_SUCCESS_LUAS, "Success with LUAS.", nullptr},
    {REM_GENERIC_FAILURE, "Generic Failure.", nullptr},
    {REM_WSUS_SEARCH_FAILURE, "WSUS Search failure.",
     "The WSUS search failed.  This is probably due to a network issue.  Please try again and if this message "
     "continues to display contact your system administrator."},
    {REM_FILE_NOT_FOUND, "File to launch not found.",
     "The file that has been requested could not be launched either because it could not be found or there was a "
     "problem launching it.  Please contact your system administrator."},
    {REM_NETWORK_ERROR, "Network error.",
     "There has been a network error, please try the remediation again.  If this message continues to be seen "
     "contact your system administrator."},
    {REM_REQUIRES_ADMIN, "Requires admin user.",
     "The remediation you are trying to do can not be accomplished at your user level.  Please contact your "
     "system administrator."},
    {REM_MALFORMED_URL, "Malformed URL for file download.",
     "The file that is trying to be downloaded has an incorrect URL. Please contact your system administrator."},
    {REM_AV_UPDATE_FAILED, "AV update failed.",
     "The AV/AS update has failed.  Please try again and if this message continues to display contact your "
     "system administrator."},
    {REM_AV_UPDATE_NETWORK_ERROR, "AV update failed due to network error.",
     "The AV/AS update failed due to a networking issue. Please try again and if this message continues to "
     "display contact your system administrator."},
    {REM_SAVE_DIALOG_ERROR, "File location save dialog had an error.",
     "The location for the file to be saved to can not be written.  Please choose a different location."},
    {REM_FILE_SIZE_MISMATCH, "File size is not same.",
     "The size of the downloaded file does not match the package! Please discard downloaded file and check with "
     "your administrator."},
    {REM_FILE_CREATE_ERROR, "Unknown file error when trying to create file.", nullptr},
    {REM_FILE_NOT_SIGNED, "File is not signed.",
     "The file that has been requested was not digitally signed.  Please try again and if this message continues "
     "to display contact your system administrator."},
    {REM_BLOCKED_BY_UAC, "The function has been blocked by Vista UAC. Retry from an elevated process.",
     "The remediation you are attempting requires elevation. Please contact your system administrator."},
    {REM_BUFFER_TOO_SMALL, "Insufficiently sized buffer provided.",
     "The remediation you are attempting has failed with an internal error. Please contact your system "
     "administrator."},
    {REM_TIMED_OUT, "Call started, but timed out waiting for completion.",
     "The remediation you are attempting has timed out waiting for the operation to finish.  If this continues "
     "please contact your system administrator."},
    {REM_ACCESS_DENIED, "Access Denied.",
     "The remediation you are attempting is reporting an access denied error. This is usually due to a privilege "
     "issue. Please contact your system administrator."},
    {REM_NOT_SUPPORTED, "Not Supported.",
     "The remediation you are attempting is not supported for this product. Please contact your system "
     "administrator."},
    {REM_METHOD_NOT_SUPPORTED, "Method is not supported by underlying product.",
     "The remediation you are attempting has reported an internal error.  If this problem persists please "
     "contact your system administrator."},
    {REM_NOT_IMPLEMENTED, "Call successful, Method is not implemented by the SDK.",
     "The remediation you are attempting is not implemented for this product. Please contact your system "
     "administrator."},
    {REM_FALSE_RETURNED, "Call successful, false boolean return value.",
     "The remediation you are attempting had a failure. If the problem persists contact your system "
     "administrator."},
    {REM_NOT_QUALIFIED, "File not qualified for launching in registry.",
     "The requested application has not been qualified for launching.  Please contact your system "
     "administrator."},
    {REM_NOT_FOUND, "Not Found.",
     "Remediation couldn't be attempted since the required product was not found on the system. If the problem "
     "persists contact your system administrator."},
    {REM_LINK_FAILED, "Failed on link remediation.",
     "The remediation you are attempting had a failure to open the URL from the default internet browser."},
    {REM_UNTRUSTED_NOT_EVALUATED, nullptr,
     "The requirement cannot be evaluated since you are connected to an untrusted server. Please contact your "
     "system administrator."},
    {REM_UNTRUSTED_NOT_REMEDIATED, nullptr,
     "The remediation you are attempting cannot be done as you are connected to an untrusted server. Please "
     "contact your system administrator."},
    {REM_FILE_PATH_EMPTY, "File path is empty.", nullptr},
    {REM_REBOOT_REQUIRED, "Requires reboot.",
     "You need to reboot your system in order for the changes to take effect."},
};

const ResultTexts* find(int code)
{
    for (const auto& r : kResults)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

std::string remediationResultText(int code)
{
    const ResultTexts* r = find(code);
    return r != nullptr && r->text != nullptr ? r->text : "Default String.";
}

std::string remediationResultMessage(int code)
{
    const ResultTexts* r = find(code);
    const char* msgid =
        r != nullptr && r->message != nullptr ? r->message : "Unable to remediate particular requirement.";
    const char* text = qx_gettext_locale(msgid, GetLULocale().c_str());
    return text != nullptr ? text : msgid;
}
