// The usage statistics of how the assessment library's answers compare with
// the SDK's. One object per report: it loads the statistics file, records
// the report, and hands the file's new text on (written here, or sent to the
// agent, which writes it). Layout of the file:
//
//   "Versions" -> <luas version> -> <SDK product id> -> {
//       "Product-Type": category, "Vendor-Id", "Product-Name",
//       "Product-Version": [ {"Version": text,
//                             <section>: {<operation>: {"Count": n, ...}}} ] }
//
// with the sections "LUAS", "ThirdParty", "Match", "Mismatch" and
// "Remediation".
#pragma once

#include <list>
#include <map>
#include <string>

#include "PhoneHome/Bencode.h"
#include "libopswat/Product.h"

enum RemedStatus : int {
    kRemedApiSuccess = 0,
    kRemedApiFailed = 1,
    kRemedCheckFailed = 2,
};

class CLuAsStats : public CBencodeDictionary {
public:
    explicit CLuAsStats(const std::string& luasVersion);
    ~CLuAsStats() override;

    // The library's products by the SDK's product id, and the SDK's products.
    void GatherAndReportProductDiscoveryInfo(const std::map<std::string, CProduct*>& luasProducts,
                                             const std::list<CProduct*>& sdkProducts);
    // An SDK product and the missing patches each side found for it.
    void GetMissingPatchesInfo(const CProduct* product, const std::list<CPatchList>& sdkPatches,
                               const std::list<CPatchList>& luasPatches);
    // The library's product, filed under the SDK's product id, and the two
    // enabled states.
    void ReportGetStateInfo(const CProduct* product, bool stateA, bool stateB, const std::string& productId);
    // A remediation of the library's product, filed under the SDK's product id.
    void ReportRemedInfo(const CProduct* product, RemedStatus status, const std::string& productId);

    // Posts the stream's text to the agent for the file; nothing for an
    // empty text.
    void sendBencodeStreamtoAgent(CBencodeStream* stream, const std::u16string& fileName);

private:
    // Which file a report goes to and how it is delivered.
    enum class Delivery { kAgent, kFile, kRemediation };

    template <typename Update>
    void report(const char* name, const char* startLine, const char* pathFailure, Delivery delivery,
                Update&& update);

    // Discovery and state records.
    void updateDictionaryWithInfo(const std::string& section, const std::string& operation, const std::string& id,
                                  const CProduct* p, const CProduct* o);
    void updateProductEntryWithInfo(CBencodeDictionary* record, const std::string& section,
                                    const std::string& operation, const CProduct* p, const CProduct* o);
    void updateProductEntryForFindProducts(CBencodeDictionary* operationEntry, const std::string& section,
                                           const CProduct* p, const CProduct* o);
    CBencodeDictionary* createVersionEntryinPhoneHomeRecord(const std::string& section, const std::string& operation,
                                                            const CProduct* p, const CProduct* o);
    CBencodeDictionary* createConditionEntryinPhoneHomeRecord(const std::string& section,
                                                              const std::string& operation, const CProduct* p,
                                                              const CProduct* o);
    CBencodeDictionary* createOperationEntryinPhoneHomeRecord(const std::string& section,
                                                              const std::string& operation, const CProduct* p,
                                                              const CProduct* o);
    CBencodeDictionary* createProductVersionItem(const std::string& section, const CProduct* p, const CProduct* o);

    // Patch records.
    void updateDictionaryWithPatchCount(const std::string& section, const CProduct* p);
    void updateProductEntryWithPatchCount(CBencodeDictionary* record, const std::string& section, const CProduct* p);
    CBencodeDictionary* createVersionEntryForPatchMgmt(const std::string& section, const CProduct* p);
    CBencodeDictionary* createConditionEntryForPatchMgmt();
    CBencodeDictionary* createOperationEntryForPatchMgmt();

    // Remediation records.
    void updateDictionaryWithRemedInfo(const std::string& id, const CProduct* p, RemedStatus status);
    void updateProductEntryWithRemedInfo(CBencodeDictionary* record, const CProduct* p, RemedStatus status);
    CBencodeDictionary* createVersionEntryForRemd(const CProduct* p, RemedStatus status);
    CBencodeDictionary* createRemedConditionEntryinPhoneHomeRecord(const CProduct* p, RemedStatus status);
    CBencodeDictionary* createRemedOperationEntryinPhoneHomeRecord(RemedStatus status);

    // The product records of this library version; null on failure.
    CBencodeDictionary* productRecords();
    CBencodeDictionary* newProductRecord(CBencodeDictionary* records, const std::string& id, const CProduct* p,
                                         CBencodeDictionary* firstVersionEntry);

    static bool comparePatchLists(const std::list<CPatchList>& a, const std::list<CPatchList>& b);
    static std::string convertStreamDataToString(CBencodeStream* stream);

    const std::string m_luas = "LUAS";
    const std::string m_thirdParty = "ThirdParty";
    const std::string m_mismatch = "Mismatch";
    const std::string m_match = "Match";
    const std::string m_findAllProducts = "FindAllProducts";
    const std::string m_getState = "GetState";
    const std::string m_getMissingPatches = "GetMissingPatches";
    const std::string m_remediation = "Remediation";
    const std::string m_luasVersion;
};
