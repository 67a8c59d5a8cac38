// The records in which the security product layer hands out what it found:
// a product (CProduct; CAntiMalwareProduct with its definition state), one
// missing patch (CPatchList) and one installed application
// (OpswatApplication). Products and patches also have a binary form, "CPROD"
// and "CPATCH", the only form in which they cross to the assessment library.
//
// Binary forms are little-endian without padding; a text is a u32 byte count
// followed by that many bytes, without a terminator.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libopswat/OpswatTypes.h"

class CProduct {
public:
    explicit CProduct(ProductCategory category);
    virtual ~CProduct();
    CProduct(const CProduct&) = default;
    CProduct& operator=(const CProduct&) = default;

    // Same category and the same major version (the version text up to its
    // first "."); ids and names are not compared.
    virtual bool operator==(const CProduct& other) const;
    // With *size below GetSize(): *size = the needed size, 0. With a null
    // buffer: -1. Otherwise the form is written and its length returned
    // (*size unchanged).
    virtual int Serialize(uint8_t* buffer, uint32_t* size) const;
    // The bytes consumed, 0 on failure (null buffer, another tag, too short).
    virtual uint32_t Deserialize(const uint8_t* buffer, uint32_t length);
    virtual uint32_t GetSize() const;

    // The category stored in a "CPROD" form, or 0 when the bytes are not one
    // (fewer than 10 bytes or another tag).
    static ProductCategory PeekCategory(const uint8_t* buffer, uint32_t length);

    const std::string& Tag() const { return m_tag; }
    uint8_t FormatVersion() const { return m_formatVersion; }
    ProductCategory Category() const { return m_category; }

    const std::string& ProductId() const { return m_productId; }
    const std::string& VendorId() const { return m_vendorId; }
    const std::string& ProductName() const { return m_productName; }
    const std::string& VendorName() const { return m_vendorName; }
    const std::string& ProductVersion() const { return m_productVersion; }
    int32_t Signature() const { return m_signature; }

    void SetProductId(const std::string& v) { m_productId = v; }
    void SetVendorId(const std::string& v) { m_vendorId = v; }
    void SetProductName(const std::string& v) { m_productName = v; }
    void SetVendorName(const std::string& v) { m_vendorName = v; }
    void SetProductVersion(const std::string& v) { m_productVersion = v; }
    void SetSignature(int32_t v) { m_signature = v; }

protected:
    // The base part of the form; the position after it, or 0.
    uint32_t DeserializeBase(const uint8_t* buffer, uint32_t length);
    // Writes the base part at out; the position after it.
    uint8_t* SerializeBase(uint8_t* out) const;

    std::string m_tag;
    uint8_t m_formatVersion;
    std::string m_productId;
    std::string m_vendorId;
    std::string m_productName;
    std::string m_vendorName;
    std::string m_productVersion;
    int32_t m_signature;
    ProductCategory m_category;
};

// An anti-malware product (the older SDK also makes its anti-virus and
// anti-spyware products as these). Definition version "_" with date 1 marks
// definitions that could not be read for lack of privileges.
class CAntiMalwareProduct : public CProduct {
public:
    explicit CAntiMalwareProduct(ProductCategory category = kProductCategoryAM);
    ~CAntiMalwareProduct() override;

    // The base test, and equal definition versions and dates.
    bool operator==(const CProduct& other) const override;
    int Serialize(uint8_t* buffer, uint32_t* size) const override;
    uint32_t Deserialize(const uint8_t* buffer, uint32_t length) override;
    uint32_t GetSize() const override;

    const std::string& DefinitionVersion() const { return m_definitionVersion; }
    int64_t DefinitionDate() const { return m_definitionDate; }
    void SetDefinitionVersion(const std::string& v) { m_definitionVersion = v; }
    void SetDefinitionDate(int64_t v) { m_definitionDate = v; }

private:
    std::string m_definitionVersion;
    int64_t m_definitionDate = 0;  // seconds since 1970
};

// One missing patch: its severity (not part of the binary form) and its
// properties, among them "kb_id".
class CPatchList {
public:
    CPatchList();

    int Serialize(uint8_t* buffer, uint32_t* size) const;
    // A repeated key keeps its last value; the severity is not touched.
    uint32_t Deserialize(const uint8_t* buffer, uint32_t length);
    uint32_t GetSize() const;

    int32_t m_severity;                              // PatchSeverity
    std::map<std::string, std::string> m_attributes;  // byte-wise ascending keys
    std::string m_tag;
};

// "NotFound", "Unknown", "Low", "Moderate", "Important", "Critical" for -1 to
// 4; an empty text (and a warning) for anything else.
std::string severityLevel2str(int32_t severity);

// An installed application as the newer SDK reports it.
struct OpswatApplication {
    std::string m_productName;
    std::string m_vendorName;
    std::string m_version;
    std::string m_productId;
    int32_t m_signature = -1;
    std::vector<std::string> m_installDirectories;
    std::set<int32_t> m_categories;                           // indexes 0 to 14
    std::set<std::pair<int32_t, std::string>> m_processes;  // (process id, file path)

    // Ordered by the product name followed by the version, byte-wise: two
    // applications with the same text count as one.
    bool operator<(const OpswatApplication& other) const {
        return m_productName + m_version < other.m_productName + other.m_version;
    }
};
