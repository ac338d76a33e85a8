/*
 * Shows the mounts of one instance and lets the user add or remove them. A phase (idle, configure
 * or adding) decides which buttons, list form and editor are on screen; changes go through
 * set_phase, which also updates the edit page state and ends in refresh, where visibility is
 * worked out from the phase and the current info. Saving the form leads through the editor to
 * do_mount, and a row's remove button leads to do_unmount, which asks first. Both pass their calls
 * to the notifications, while the list follows what the info source reports.
 */
#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/details/mount_details.h>
#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
// Copied into a vector so that refresh can keep the list and compare it with later info.
std::vector<MountInfo::MountPaths> mounts_of(const DetailedInfoItem& item)
{
    const auto& paths = item.mount_info().mount_paths();
    return {paths.begin(), paths.end()};
}
} // namespace

MountDetails::MountDetails(ProviderContainer& container, const QString& name,
                           MountEditorServices services, QWidget* parent)
    : QWidget{parent}, container{container}, name{name}, services{std::move(services)}
{
    info = container.vm_info(name);
    edit_page = container.kept<DetailsState>().active_edit_page(name);
    // One form serves the section for its whole life; each editor that refresh creates puts its
    // fields into it.
    form = new Form{this};

    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    cancel_button = make_outlined_button(QStringLiteral("Cancel"), QStringLiteral("cancel"), this);
    header_add_button =
        make_outlined_button(QStringLiteral("Add mount"), QStringLiteral("header-add"), this);
    configure_button =
        make_outlined_button(QStringLiteral("Configure"), QStringLiteral("configure"), this);
    column->addLayout(make_section_header(
        QStringLiteral("Mounts"), {cancel_button, header_add_button, configure_button}, this));

    list_holder = new QVBoxLayout;
    list_holder->setSpacing(0);
    column->addLayout(list_holder);
    column->addSpacing(20);

    add_button = make_outlined_button(QStringLiteral("Add mount"), this);
    add_button->setObjectName(QStringLiteral("add"));
    column->addWidget(add_button, 0, Qt::AlignLeft);

    adding = new QWidget{this};
    auto* adding_column = new QVBoxLayout{adding};
    adding_column->setContentsMargins(0, 0, 0, 0);
    adding_column->setSpacing(0);
    adding_column->addSpacing(16);
    auto* save_button = make_filled_button(QStringLiteral("Save"), adding);
    save_button->setObjectName(QStringLiteral("save"));
    adding_column->addWidget(save_button, 0, Qt::AlignLeft);
    column->addWidget(adding);

    connect(configure_button, &QPushButton::clicked, this,
            [this] { set_phase(MountDetailsPhase::configure); });
    // Two ways into adding: the header button when there are no mounts yet, the lower one from the
    // configure phase.
    for (auto* button : {header_add_button, add_button})
        connect(button, &QPushButton::clicked, this,
                [this] { set_phase(MountDetailsPhase::adding); });
    connect(cancel_button, &QPushButton::clicked, this,
            [this] { set_phase(MountDetailsPhase::idle); });
    connect(save_button, &QPushButton::clicked, this,
            [this]
            {
                // Validation comes first, so a bad path keeps the editor open with its message and
                // no request is sent.
                if (form->validate())
                    form->save();
            });

    watches += info->watch([this](const DetailedInfoItem&) { refresh(); });
    refresh();
}

MountDetails::~MountDetails() = default;

// The phase is stored before refresh reads it. Configure and adding both mark mounts as the active
// edit page, and idle clears the mark.
void MountDetails::set_phase(MountDetailsPhase phase)
{
    current_phase = phase;
    if (phase == MountDetailsPhase::idle)
        edit_page->set(std::nullopt);
    else
        edit_page->set(ActiveEditPage::mounts);
    refresh();
}

void MountDetails::refresh()
{
    const auto& item = info->get();
    const auto mounts = mounts_of(item);
    const bool unavailable = status_of(item) == InstanceStatus::UNAVAILABLE;
    // An unavailable instance is drawn as idle at once, while current_phase keeps its value until
    // the deferred reset below.
    const auto phase = unavailable ? MountDetailsPhase::idle : current_phase;
    // set_phase writes edit_page and calls refresh again, so it is put off until this refresh has
    // finished. reset_pending keeps it to one timer however often the info changes in between.
    if (unavailable && current_phase != MountDetailsPhase::idle && !reset_pending)
    {
        // After this frame, if the section is still shown.
        reset_pending = true;
        QTimer::singleShot(0, this,
                           [this]
                           {
                               // Cleared before set_phase, so that a later loss of the instance
                               // can schedule a reset again.
                               reset_pending = false;
                               if (isVisible() || !isHidden())
                                   set_phase(MountDetailsPhase::idle);
                           });
    }
    const bool editing = phase != MountDetailsPhase::idle;

    cancel_button->setVisible(editing);
    // One of the three header buttons shows at a time: Cancel while editing, otherwise Add mount
    // for an empty list or Configure for a filled one.
    header_add_button->setVisible(!editing && mounts.empty());
    configure_button->setVisible(!editing && !mounts.empty());
    for (auto* button : {header_add_button, configure_button})
    {
        button->setEnabled(!unavailable);
        set_tooltip(button, QStringLiteral("Instance is unavailable"), unavailable);
    }

    // Rebuilt only when the mounts or the need for remove buttons changed; otherwise every info
    // update would replace the rows under the user's pointer.
    if (!list || !value_equal(mounts, shown_mounts) || editing != shown_editable)
    {
        // On the first run this deletes null, which does nothing. Deleting a widget also takes it
        // out of its layout, so list_holder holds one list at most.
        delete list;
        list = new MountPointsView{
            mounts, editing, [this](const MountInfo::MountPaths& mount) { do_unmount(mount); },
            this};
        list->setObjectName(QStringLiteral("mounts"));
        list_holder->addWidget(list);
        shown_mounts = mounts;
        shown_editable = editing;
    }

    add_button->setVisible(phase == MountDetailsPhase::configure);
    adding->setVisible(phase == MountDetailsPhase::adding);
    // Built once on entering the phase. Later refreshes leave it alone, so typed text survives
    // info updates; its list of taken targets is the one from this moment.
    if (phase == MountDetailsPhase::adding && !editor)
    {
        // The editor's typed paths last only while it is shown.
        std::optional<QString> initial_source = services.home_directory;
        QStringList targets;
        for (const auto& mount : mounts)
        {
            // The home directory is suggested only while no mount uses it as source. If it is
            // /home/u and /home/u is already mounted, the source field starts empty.
            if (QString::fromStdString(mount.source_path()) == services.home_directory)
                initial_source.reset();
            targets << QString::fromStdString(mount.target_path());
        }
        editor = new EditableMountPoint{
            *form,    initial_source,
            targets,  [this](MountRequest request) { do_mount(std::move(request)); },
            services, adding};
        editor->setObjectName(QStringLiteral("editor"));
        // Index 0 puts the editor above the spacing and the Save button. The cast holds because
        // the constructor gave this widget a QVBoxLayout.
        static_cast<QVBoxLayout*>(adding->layout())->insertWidget(0, editor);
    }
    else if (phase != MountDetailsPhase::adding && editor)
    {
        // deleteLater waits for the event loop, so hide takes the editor off the screen now, and
        // the null pointer makes the next adding phase build a fresh one.
        editor->deleteLater();
        editor->hide();
        editor = nullptr;
    }
}

void MountDetails::do_mount(MountRequest request)
{
    // Only the first target counts. A request without one gives an empty string here and skips the
    // instance name below.
    const auto target =
        request.target_paths_size() > 0 ? request.target_paths(0).target_path() : std::string{};
    // For the texts shown to the user, for example "/home/u into box:/data".
    const auto description = QString::fromStdString(request.source_path()) +
                             QStringLiteral(" into ") + name + QLatin1Char(':') +
                             QString::fromStdString(target);
    // The editor knows only the paths, so the instance is filled in here, before the request is
    // sent.
    if (request.target_paths_size() > 0)
        request.mutable_target_paths(0)->set_instance_name(name.toStdString());

    try
    {
        // The callbacks hold their own copy of the description because they can run after this
        // method has returned.
        container.notifications().add_operation<std::optional<MountReply>>(
            container.grpc_client().mount(request), l10n().mountNotificationLoading(description),
            [description](const QString& error)
            { return l10n().mountNotificationError(description, error); },
            [description](const std::optional<MountReply>&)
            { return l10n().mountNotificationSuccess(description); });
    }
    catch (const std::exception& error)
    {
        // Reached when starting the call throws. It uses the same wording as a failure reported
        // later through the callback.
        container.notifications().add(make_error_notification(
            l10n().mountNotificationError(description, QString::fromUtf8(error.what()))));
    }
    // The editor goes once the save is over, without waiting for the daemon.
    QTimer::singleShot(0, this, [this] { set_phase(MountDetailsPhase::idle); });
}

void MountDetails::do_unmount(const MountInfo::MountPaths& mount)
{
    // The paths are copied out of the mount because the dialog's callbacks run later, when the
    // reference may no longer be valid.
    const auto source = QString::fromStdString(mount.source_path());
    const auto target = QString::fromStdString(mount.target_path());
    auto* body = new RichLabel{
        container, spans({span(QStringLiteral("Are you sure you want to remove the mount\n")),
                          gui::font(span(source + QStringLiteral(" \u2B62 ") + target)),
                          span(l10n().mountDeleteBodySuffix(name))})};
    body->setWordWrap(true);
    // Becomes null when this widget is destroyed, so callbacks that come later return without
    // touching it.
    QPointer<MountDetails> self{this};
    dialog = new ConfirmationDialog{
        QStringLiteral("Delete mount"),
        body,
        QStringLiteral("Delete"),
        [self, target]
        {
            if (!self)
                return;
            // The member is emptied before accept, because accept emits finished, and the handler
            // below then finds nothing left to clear.
            auto* open = std::exchange(self->dialog, nullptr);
            if (open)
                open->accept();
            const auto& instance = self->name;
            try
            {
                // The mount is named by instance and target alone; the source appears only in the
                // question.
                self->container.notifications().add_operation<std::optional<UmountReply>>(
                    self->container.grpc_client().umount(instance, target),
                    l10n().unmountNotificationLoading(target, instance),
                    [target, instance](const QString& error)
                    { return l10n().unmountNotificationError(target, instance, error); },
                    [target, instance](const std::optional<UmountReply>&)
                    { return l10n().unmountNotificationSuccess(target, instance); });
            }
            catch (const std::exception& error)
            {
                self->container.notifications().add(
                    make_error_notification(l10n().unmountNotificationError(
                        target, instance, QString::fromUtf8(error.what()))));
            }
        },
        QStringLiteral("Cancel"),
        [self]
        {
            if (!self)
                return;
            if (auto* open = std::exchange(self->dialog, nullptr))
                open->reject();
        },
        520,
        this};
    // The dialog frees itself on closing, so the member must not keep pointing at it afterwards.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Covers closing without either button, such as with Escape. The comparison leaves the member
    // alone if it already points to another dialog.
    connect(dialog, &QDialog::finished, this,
            [self, shown = QPointer<ConfirmationDialog>{dialog}]
            {
                if (self && self->dialog == shown)
                    self->dialog = nullptr;
            });
    // open returns at once, so the answer arrives only through the callbacks.
    dialog->open();
}
} // namespace kestrovia::gui
