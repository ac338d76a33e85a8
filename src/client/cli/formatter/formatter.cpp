#include <kestrovia/client/cli/formatter/csv_formatter.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/client/cli/formatter/json_formatter.h>
#include <kestrovia/client/cli/formatter/table_formatter.h>
#include <kestrovia/client/cli/formatter/yaml_formatter.h>

#include <map>
#include <memory>

namespace kestrovia
{
namespace
{
using FormatterRegistry = std::map<std::string, std::unique_ptr<Formatter>>;

FormatterRegistry make_registry()
{
    FormatterRegistry registry;
    registry.emplace("table", std::make_unique<TableFormatter>());
    registry.emplace("json", std::make_unique<JsonFormatter>());
    registry.emplace("csv", std::make_unique<CSVFormatter>());
    registry.emplace("yaml", std::make_unique<YamlFormatter>());
    return registry;
}

// Built before main; it is only read afterwards.
const FormatterRegistry formatters_by_name = make_registry();
} // namespace

Formatter* formatter_from_name(const std::string& name)
{
    const auto found = formatters_by_name.find(name);
    return found == formatters_by_name.end() ? nullptr : found->second.get();
}
} // namespace kestrovia
