#include <kestrovia/streamdex/streamdex_manifest.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/string_utils.h>

#include <QString>
#include <QSysInfo>
#include <boost/json.hpp>

#include <exception>
#include <map>
#include <string_view>

namespace kestrovia
{
namespace json = boost::json;

namespace
{
// Carries an exception of the mapper past the conversion of JSON errors.
struct MapperFailure
{
    std::exception_ptr error;
};

json::value parse(const QByteArray& bytes)
{
    return json::parse(std::string_view{bytes.constData(), static_cast<size_t>(bytes.size())});
}

const json::object& products_of(const json::value& document)
{
    return document.as_object().at("products").as_object();
}

std::string text_member(const json::value& object, std::string_view key)
{
    const auto* member = detail::if_contains(object, key);
    return member ? json_to_text(*member) : std::string{};
}

// The member named key when it exists and is an object.
const json::object* if_contains_object(const json::value& value, std::string_view key)
{
    const auto* member = value.as_object().if_contains(key);
    return member ? member->if_object() : nullptr;
}

const json::object* non_empty_object(const json::value& value, std::string_view key)
{
    const auto* member = if_contains_object(value, key);
    return member && !member->empty() ? member : nullptr;
}

// The greatest key, compared as UTF-16 text as the manifests' producers sort them.
std::string latest_version(const json::object& versions)
{
    QString latest;
    for (const auto& [key, value] : versions)
    {
        const auto candidate = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
        if (candidate > latest)
            latest = candidate;
    }
    return latest.toStdString();
}

const json::value* chosen_item(const json::object& items, const std::string& os)
{
    if (const auto* item = items.if_contains("uefi1.img"))
        return item;
    if (os == "orlena-core")
        if (const auto* item = items.if_contains("img.xz"))
            return item;
    return items.if_contains("disk1.img");
}

std::vector<VMImageInfo> read_products(const json::object& official_products,
                                       const json::object& walked_products,
                                       const std::string& host_url,
                                       const StreamdexManifest::Mapper& mapper)
{
    const auto wanted_arch = manifest_arch_name(QSysInfo::currentCpuArchitecture().toStdString());
    std::vector<VMImageInfo> result;

    for (const auto& [product_name, product] : walked_products)
    {
        if (text_member(product, "arch") != wanted_arch)
            continue;
        const auto* official_product = official_products.if_contains(product_name);
        if (!official_product)
            continue;

        const auto aliases =
            utils::split(member_or_default<std::string>(product, "aliases", {}), ",");
        const auto image_type = member_or_default<std::string>(product, "image_type", {});
        const auto os = member_or_default<std::string>(product, "os", {});
        const auto release = member_or_default<std::string>(product, "release", {});
        const auto release_title = member_or_default<std::string>(product, "release_title", {});
        const auto release_codename =
            member_or_default<std::string>(product, "release_codename", {});
        bool supported = member_or_default<bool>(product, "supported", false);
        for (const auto& alias : aliases)
            supported = supported || alias == "devel";
        supported = supported || (os == "orlena-core" && image_type == "stable");

        const auto* versions = non_empty_object(product, "versions");
        const auto* official_versions = non_empty_object(*official_product, "versions");
        if (!versions || !official_versions)
            continue;
        const auto latest = latest_version(*versions);

        for (const auto& [version_key, version] : *versions)
        {
            const auto* official_version = official_versions->if_contains(version_key);
            if (!official_version || *official_version != version)
                continue;
            const auto* items = non_empty_object(version, "items");
            if (!items)
                continue;
            const auto* item = chosen_item(*items, os);
            if (!item)
                continue;

            VMImageInfo info;
            const std::string key{version_key};
            if (key == latest)
                info.aliases = aliases;
            info.os = "Orlena";
            info.release = release;
            info.release_title = release_title;
            info.release_codename = release_codename;
            info.supported = supported;
            info.image_location =
                host_url + json::value_to<std::string>(item->as_object().at("path"));
            info.id = member_or_default<std::string>(*item, "sha256", {});
            info.stream_location = host_url;
            info.version = key;
            // Images of 2 GiB and more exist: the size is read in 64 bits.
            info.size = member_or_default<std::int64_t>(*item, "size", -1);
            info.verify = true;

            bool keep = false;
            try
            {
                keep = mapper(info);
            }
            catch (...)
            {
                throw MapperFailure{std::current_exception()};
            }
            if (keep)
                result.push_back(std::move(info));
        }
    }
    return result;
}
} // namespace

GenericManifestException::GenericManifestException(const std::string& message)
    : std::runtime_error{message}
{
}

EmptyManifestException::EmptyManifestException(const std::string& message)
    : GenericManifestException{message}
{
}

std::string manifest_arch_name(const std::string& host_arch)
{
    static const std::map<std::string, std::string> arch_map{{"x86_64", "amd64"},
                                                             {"arm", "armhf"},
                                                             {"power", "powerpc"},
                                                             {"power64", "ppc64el"},
                                                             {"power64le", "ppc64el"}};
    const auto it = arch_map.find(host_arch);
    return it == arch_map.end() ? host_arch : it->second;
}

StreamdexManifest::StreamdexManifest(std::string updated_at, std::vector<VMImageInfo> products)
    : updated_at{std::move(updated_at)}, products{std::move(products)},
      image_records{map_entries_by_id_and_alias(this->products)}
{
}

std::unique_ptr<StreamdexManifest>
StreamdexManifest::fromJson(const QByteArray& json, const std::optional<QByteArray>& mirror_json,
                            const std::string& host_url, const Mapper& mapper)
{
    std::string updated_at;
    std::vector<VMImageInfo> products;
    try
    {
        const auto document = parse(json);
        updated_at = text_member(document, "updated");
        const auto& official_products = products_of(document);
        if (official_products.empty())
            throw GenericManifestException{"No products found"};

        if (mirror_json)
        {
            const auto mirror_document = parse(*mirror_json);
            products =
                read_products(official_products, products_of(mirror_document), host_url, mapper);
        }
        else
        {
            products = read_products(official_products, official_products, host_url, mapper);
        }
    }
    catch (const MapperFailure& failure)
    {
        std::rethrow_exception(failure.error);
    }
    catch (const GenericManifestException&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        // Everything else here is the JSON library's: the document is malformed.
        throw GenericManifestException{e.what()};
    }

    if (products.empty())
        throw EmptyManifestException{"No supported products found."};
    return std::make_unique<StreamdexManifest>(std::move(updated_at), std::move(products));
}
} // namespace kestrovia
