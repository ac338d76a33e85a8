/*
 * Ties input fields to a form that validates, saves and resets them together. Each field registers
 * itself on construction, leaves on destruction and reports edits through changed(), which may
 * trigger validation before field_changed is emitted.
 */
#include <kestrovia/client/gui/screens/sliders/form.h>

#include <algorithm>

namespace kestrovia::gui
{
FormField::FormField(Form& form) : form{&form}
{
    form.add(this);
}

FormField::~FormField()
{
    if (form)
        form->remove(this);
}

void FormField::changed()
{
    if (form)
        form->on_field_changed();
}

Form::Form(QObject* parent) : QObject{parent} {}

bool Form::validate()
{
    bool valid = true;
    // A copy: a validator may make the owner replace fields.
    const auto current = fields;
    // A field destroyed by an earlier call has left the list, so it is looked up before it is
    // used. validate() stands left of && so that the remaining fields still run after a failure.
    for (auto* field : current)
        if (std::find(fields.begin(), fields.end(), field) != fields.end())
            valid = field->validate() && valid;
    return valid;
}

void Form::save()
{
    const auto current = fields;
    for (auto* field : current)
        if (std::find(fields.begin(), fields.end(), field) != fields.end())
            field->save();
}

void Form::reset()
{
    const auto current = fields;
    for (auto* field : current)
        if (std::find(fields.begin(), fields.end(), field) != fields.end())
            field->reset();
}

void Form::add(FormField* field)
{
    fields.push_back(field);
}

void Form::remove(FormField* field)
{
    std::erase(fields, field);
}

void Form::on_field_changed()
{
    if (auto_validate)
        validate();
    emit field_changed();
}
} // namespace kestrovia::gui
