// A form over the fields of one screen section: it validates them, hands their values to their
// owners when saved, and puts them back to their first values when reset. A field registers
// itself with the form when made and leaves it when destroyed, whichever of the two goes first.
#pragma once

#include <QObject>
#include <QPointer>

#include <vector>

namespace kestrovia::gui
{
class Form;

class FormField
{
public:
    explicit FormField(Form& form);
    virtual ~FormField();
    FormField(const FormField&) = delete;
    FormField& operator=(const FormField&) = delete;

    // Checks the value and shows the message, if any; true when the value is valid.
    virtual bool validate() { return true; }
    // Hands the value to the owner's save action.
    virtual void save() = 0;
    // Returns to the value the field was made with.
    virtual void reset() = 0;

protected:
    // Fields call this after every change of their value, so that a form that validates
    // automatically does so.
    void changed();

private:
    QPointer<Form> form;
};

class Form : public QObject
{
    Q_OBJECT
public:
    explicit Form(QObject* parent = nullptr);

    // Every field is validated (so every message shows); true when all are valid.
    bool validate();
    // Saves the fields in the order they were made.
    void save();
    void reset();
    // A form that validates automatically validates on every change of a field.
    void set_auto_validate(bool on) { auto_validate = on; }

signals:
    void field_changed();

private:
    friend class FormField;
    void add(FormField* field);
    void remove(FormField* field);
    void on_field_changed();

    std::vector<FormField*> fields;
    bool auto_validate = false;
};
} // namespace kestrovia::gui
