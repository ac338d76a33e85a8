/*
 * Builds the form that configures a new instance and starts its launch. The inputs write into one
 * shared request, at the latest when form.save() runs, while mounts gather in a separate list
 * through an editor with a form of its own. Watchers on zones, instance names and networks keep
 * the launch buttons, the name hint and the bridged switch in step with the daemon. launch()
 * depends on a fixed order: validate both forms, save an open mount, save the main form, then hand
 * copies of request and mounts to initiate_launch_flow.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/screens/details/mount_points.h>
#include <kestrovia/client/gui/screens/details/spec_input.h>
#include <kestrovia/client/gui/screens/launch/launch_form.h>
#include <kestrovia/client/gui/screens/launch/launch_model.h>
#include <kestrovia/client/gui/screens/sliders/resource_sliders.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace kestrovia::gui
{
namespace
{
QLabel* heading(const QString& text, int pixel_size, QWidget* parent)
{
    auto* label = new QLabel{text, parent};
    auto font = label->font();
    font.setPixelSize(pixel_size);
    font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

QPushButton* link_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton{text, parent};
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("color: #0066CC; text-decoration: underline;"));
    return button;
}

// Turns a name list into a set for name_validator; duplicates collapse into one entry.
QSet<QString> as_set(const std::vector<QString>& names)
{
    return {names.begin(), names.end()};
}
} // namespace

// The zone as one field of the form: its save writes the choice into the request.
class LaunchForm::ZoneField final : public FormField
{
public:
    ZoneField(Form& form, LaunchForm& owner) : FormField{form}, owner{owner} {}
    void save() override { owner.request.set_zone(owner.zone_value.toStdString()); }
    // A reset keeps the chosen zone, unlike the bridged switch below, which goes back to off.
    void reset() override {}

private:
    LaunchForm& owner;
};

// The bridged-network switch as one field of the form.
class LaunchForm::BridgedField final : public FormField
{
public:
    BridgedField(Form& form, LaunchForm& owner) : FormField{form}, owner{owner} {}
    void save() override
    {
        // A disabled switch counts as off whatever its check mark says, so the request asks for
        // bridging only while the configured network is among the known ones.
        set_bridged(owner.request, owner.bridged->isEnabled() && owner.bridged->isChecked());
    }
    void reset() override { owner.bridged->setChecked(false); }

private:
    LaunchForm& owner;
};

// Builds the widgets first and attaches the watchers last, because the watcher callbacks use the
// name field, the bridged switch and the launch buttons. The two calls at the end set the first
// state, so the form does not depend on a watcher firing to look right.
LaunchForm::LaunchForm(ProviderContainer& container, FindReply::ImageInfo launched_image,
                       std::function<void()> close_action, QWidget* parent)
    : QWidget{parent}, container{container}, image{std::move(launched_image)}, close{std::move(
                                                                                   close_action)}
{
    form.set_auto_validate(true);
    bridged_network = container.daemon_setting(QStringLiteral("local.bridged-network"));
    networks = container.networks();
    // The hint is more than decoration: it becomes the instance's name when the field is left
    // blank, so the member and the text shown in the field must stay the same.
    hint = random_name();

    auto* outer = new QVBoxLayout{this};
    auto* title_row = new QHBoxLayout;
    title_row->addWidget(heading(QStringLiteral("Configure instance"), 24, this), 1);
    close_panel = new QPushButton{QStringLiteral("\u2715"), this};
    close_panel->setObjectName(QStringLiteral("close"));
    close_panel->setFlat(true);
    connect(close_panel, &QPushButton::clicked, this,
            [this]
            {
                if (close)
                    close();
            });
    title_row->addWidget(close_panel);
    outer->addLayout(title_row);

    scroll = new QScrollArea{this};
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The form is laid out for the panel's width; it scrolls down only.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout{page};
    column->setAlignment(Qt::AlignTop);

    column->addWidget(heading(QStringLiteral("Image"), 16, page));
    column->addWidget(new QLabel{image_name(image), page});

    // Name and zone.
    auto* identity_row = new QHBoxLayout;
    SpecInput::Options name_options;
    name_options.autofocus = true;
    name_options.label = QStringLiteral("Name");
    name_options.hint = hint;
    name_options.note = QStringLiteral("Names cannot be changed once an instance is created");
    // The name sets are read each time the validator runs, so an instance created or deleted while
    // the form is open is taken into account. Deleted instances are passed along with the existing
    // ones.
    name_options.validator = [&container](const QString& text)
    {
        return name_validator(as_set(container.vm_names().get()),
                              as_set(container.deleted_vms().get()))(text);
    };
    // Blank input, spaces included, is replaced by the hint: "   " saves the hint, "web" saves
    // "web". The trimming serves the test alone; other text is stored as typed.
    name_options.on_saved = [this](const QString& text)
    { request.set_instance_name((text.trimmed().isEmpty() ? hint : text).toStdString()); };
    name = new SpecInput{form, name_options, page};
    identity_row->addWidget(name);
    // Support is checked once, at construction. If it is missing then, the dropdown and both
    // enable buttons are never created, so later code has to test their pointers before using
    // them.
    if (container.az_supported().get())
    {
        auto* zone_column = new QVBoxLayout;
        zone = new ZoneDropdown{{},
                                [this](const QString& chosen)
                                {
                                    // The choice goes into the request right away and not just on
                                    // save, because update_zone_availability() reads the zone from
                                    // the request. Calling it before set_zone would judge the
                                    // previous choice.
                                    zone_value = chosen;
                                    request.set_zone(chosen.toStdString());
                                    zone->set_value(chosen);
                                    update_zone_availability();
                                },
                                some_zone_available(container.zones().get()),
                                container.zones().get(),
                                page};
        zone_form_field = std::make_unique<ZoneField>(form, *this);
        zone_column->addWidget(zone);
        enable_zone = link_button(QStringLiteral("Enable zone"), page);
        enable_all_zones = link_button(QStringLiteral("Enable all zones"), page);
        connect(enable_zone, &QPushButton::clicked, this,
                [this]
                { enable_zones({zone_value}, l10n().launchFormEnableZoneSuccess(zone_value)); });
        connect(enable_all_zones, &QPushButton::clicked, this,
                [this]
                {
                    // The list is read at the time of the click and names every known zone,
                    // including those already available.
                    QStringList names;
                    for (const auto& z : this->container.zones().get())
                        names << QString::fromStdString(z.name());
                    enable_zones(names, QStringLiteral("All zones enabled"));
                });
        zone_column->addWidget(enable_zone);
        zone_column->addWidget(enable_all_zones);
        identity_row->addLayout(zone_column);
    }
    identity_row->addStretch(1);
    column->addLayout(identity_row);

    // Resources.
    column->addWidget(heading(QStringLiteral("Resources"), 16, page));
    // The image decides the lower bounds, so the memory and disk sliders receive them together
    // with their defaults.
    const auto minimums = resource_minimums(image);
    auto* resources = new QHBoxLayout;
    // Apart enough that one slider's end figure never runs into the next one's.
    resources->setSpacing(32);
    cpus_slider = new CpusSlider{form, 1,
                                 [this](std::optional<int> cores)
                                 {
                                     // No value means the request keeps what it had; the memory
                                     // and disk callbacks below follow the same rule.
                                     if (cores)
                                         request.set_num_cores(*cores);
                                 },
                                 page};
    // Formats sizes for the memory and disk sliders through the client bridge. If the bridge
    // throws, the plain byte count is shown, so 1024 becomes "1024B" and the form can still be
    // used.
    const auto memory_text = [&container](std::int64_t bytes)
    {
        try
        {
            return container.bridge().human_readable_memory(bytes);
        }
        catch (const std::exception&)
        {
            return QString::number(bytes) + QStringLiteral("B");
        }
    };
    ram_slider = new RamSlider{form,
                               default_ram,
                               [this](std::optional<std::int64_t> bytes)
                               {
                                   if (bytes)
                                       request.set_mem_size(size_text(*bytes));
                               },
                               minimums.memory,
                               memory_text,
                               page};
    disk_slider = new DiskSlider{form,
                                 default_disk,
                                 [this](std::optional<std::int64_t> bytes)
                                 {
                                     if (bytes)
                                         request.set_disk_space(size_text(*bytes));
                                 },
                                 minimums.disk,
                                 memory_text,
                                 page};
    resources->addWidget(cpus_slider);
    resources->addWidget(ram_slider);
    resources->addWidget(disk_slider);
    column->addLayout(resources);
    // The daemon's answer may arrive after the form is gone; the QPointer is null by then and the
    // callback stops.
    QPointer<LaunchForm> self{this};
    container.daemon_info().on_settled(
        [self](const Future<DaemonInfoReply>& reply)
        {
            if (!self)
                return;
            // A failed query still reaches the sliders, as a HostInfo without data, so they are
            // told the outcome either way. The sliders must exist before this callback is
            // registered.
            const HostInfo info =
                reply.has_value() ? HostInfo{reply.value()} : HostInfo{std::nullopt};
            self->cpus_slider->set_host_info(info);
            self->ram_slider->set_host_info(info);
            self->disk_slider->set_host_info(info);
        });

    // Bridged network.
    column->addWidget(heading(QStringLiteral("Bridged network"), 16, page));
    // The text beside the switch tells why it cannot be turned on, when it cannot.
    auto* bridged_row =
        new Switch{false, nullptr, QStringLiteral("No networks found."), false, 20, false, page};
    // The switch is given no callback: BridgedField::save() reads the toggle when the form is
    // saved, and show_bridged_state() sets both its state and the text beside it.
    bridged = bridged_row->toggle();
    bridged->setAccessibleName(QStringLiteral("Bridged network"));
    bridged_label = bridged_row->label();
    column->addWidget(bridged_row);
    bridged_form_field = std::make_unique<BridgedField>(form, *this);

    // Mounts.
    column->addWidget(heading(QStringLiteral("Mounts"), 16, page));
    mounts_layout = new QVBoxLayout;
    column->addLayout(mounts_layout);
    add_mount = new QPushButton{QStringLiteral("Add mount"), page};
    connect(add_mount, &QPushButton::clicked, this, [this] { open_mount_editor(); });
    column->addWidget(add_mount, 0, Qt::AlignLeft);
    editor_box = new QWidget{page};
    auto* editor_layout = new QVBoxLayout{editor_box};
    editor_layout->setContentsMargins(0, 0, 0, 0);
    auto* editor_buttons = new QHBoxLayout;
    save_mount = new QPushButton{QStringLiteral("Save"), editor_box};
    cancel_mount = new QPushButton{QStringLiteral("Cancel"), editor_box};
    // Mounts have their own form, so saving one does not write the name, zone or sliders into the
    // request. A successful save ends in the callback given to the editor in open_mount_editor(),
    // which stores the mount and closes the editor.
    connect(save_mount, &QPushButton::clicked, this,
            [this]
            {
                if (mount_form.validate())
                    mount_form.save();
            });
    connect(cancel_mount, &QPushButton::clicked, this, [this] { close_mount_editor(); });
    editor_buttons->addWidget(save_mount);
    editor_buttons->addWidget(cancel_mount);
    editor_buttons->addStretch(1);
    editor_layout->addLayout(editor_buttons);
    editor_box->hide();
    column->addWidget(editor_box);
    rebuild_mounts();

    // The scroll area takes ownership of the page here. Qt wants the page's layout in place before
    // this call, so it comes after the sections have been added.
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    // The bar below the scrolling area.
    auto* bar = new QHBoxLayout;
    launch_now = new QPushButton{QStringLiteral("Launch"), this};
    // "&&": a single "&" would mark the next letter as the button's mnemonic.
    launch_next = new QPushButton{QStringLiteral("Launch && Configure next"), this};
    cancel = new QPushButton{QStringLiteral("Cancel"), this};
    connect(launch_now, &QPushButton::clicked, this, [this] { launch(false); });
    connect(launch_next, &QPushButton::clicked, this, [this] { launch(true); });
    connect(cancel, &QPushButton::clicked, this,
            [this]
            {
                if (close)
                    close();
            });
    bar->addWidget(launch_now);
    bar->addWidget(launch_next);
    bar->addWidget(cancel);
    bar->addStretch(1);
    outer->addLayout(bar);

    // New zone data goes to the dropdown first, then the launch buttons are judged again. The
    // callbacks below capture this, so the subscriptions must not outlive the form.
    watches += container.zones().watch(
        [this](const std::vector<Zone>& zones)
        {
            if (zone)
            {
                zone->set_zones(zones);
                zone->set_choosable(some_zone_available(zones));
            }
            update_zone_availability();
        });
    watches += container.az_supported().watch([this](bool) { update_zone_availability(); });
    // A changed list may now contain the hint, for instance after a launch that used it while the
    // form stayed open, so a new one is drawn. Text already typed into the field is not touched
    // here.
    watches += container.vm_names().watch(
        [this](const std::vector<QString>&)
        {
            hint = random_name();
            name->set_hint(hint);
        });
    watches += bridged_network->value().watch([this](const auto&) { show_bridged_state(); });
    watches += networks->watch([this](const auto&) { show_bridged_state(); });
    show_bridged_state();
    update_zone_availability();
}

// The destructor is defined where ZoneField and BridgedField are complete types; a unique_ptr to
// an incomplete type cannot delete its object.
LaunchForm::~LaunchForm() = default;

// Passes the existing names along so that the generator can take them into account. If the bridge
// throws, the hint is empty and the form still opens.
QString LaunchForm::random_name() const
{
    QStringList names;
    for (const auto& n : container.vm_names().get())
        names << n;
    try
    {
        return container.bridge().generate_petname(names);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// Works out whether the request's zone allows a launch and then redraws. It has to run after each
// change of zone, zone list or zone support. Without zone support the request's zone is cleared
// first, so a choice made earlier is not sent. The previous zone_ok is handed to zone_availability
// as an input to the new result.
void LaunchForm::update_zone_availability()
{
    if (!container.az_supported().get())
        request.clear_zone();
    zone_ok = zone_availability(container.az_supported().get(), container.zones().get(),
                                QString::fromStdString(request.zone()), zone_ok);
    show_zone_state();
}

void LaunchForm::show_zone_state()
{
    const auto& zones = container.zones().get();
    const bool any = some_zone_available(zones);
    // The two enable buttons are created together, so testing one covers both. Each shows only
    // while launching is blocked: "Enable zone" needs a chosen zone, "Enable all zones" needs
    // every zone to be unavailable.
    if (enable_zone)
    {
        enable_zone->setVisible(!zone_ok && !zone_value.isEmpty());
        enable_all_zones->setVisible(!zone_ok && !any);
    }
    launch_now->setEnabled(zone_ok);
    launch_next->setEnabled(zone_ok);
    // The tooltip gives the reason for the block. If the chosen zone is down but another is up, it
    // asks to enable the selected one; if none is up, it says so; if launching is allowed, it is
    // empty.
    const auto why = zone_ok ? QString{}
                     : any   ? QStringLiteral("Enable selected zone to launch")
                             : QStringLiteral("All zones are unavailable");
    launch_now->setToolTip(why);
    launch_next->setToolTip(why);
}

// The switch can be used only if the configured network is among those reported. With networks
// "eth0" and "eth1", the setting "eth0" enables it and "br5" does not; without a setting, or
// before the data has arrived, it stays disabled.
void LaunchForm::show_bridged_state()
{
    const auto& available = networks->get();
    const auto& setting = bridged_network->value().get();
    const bool no_networks = !available.has_data() || !available.value || available.value->empty();
    const bool enabled = !no_networks && setting.has_data() && setting.value &&
                         std::find(available.value->begin(), available.value->end(),
                                   *setting.value) != available.value->end();
    bridged->setEnabled(enabled);
    // The check mark is removed as well, so a network that vanishes and returns does not bring
    // back an old choice: the user has to turn the switch on again.
    if (!enabled)
        bridged->setChecked(false);
    bridged_label->setText(
        no_networks ? QStringLiteral("No networks found.")
        : enabled   ? QStringLiteral("Connect to the bridged network.\nOnce established, you "
                                       "won't be able to unset the connection.")
                    : QStringLiteral("No valid bridged network is set.\nYou can set one in the "
                                       "Settings page."));
}

// Replaces the whole list view with one made from the current mounts; it must be called after each
// change to them. The old view is deleted from the event loop, not on the spot, since a caller may
// still be running in one of its handlers.
void LaunchForm::rebuild_mounts()
{
    if (mounts_list)
        mounts_list->deleteLater();
    // The view gets a reduced copy of each mount with its source and first target path. Those two
    // values are what the remove callback later uses to find the entry again.
    std::vector<MountPointsView::Mount> shown;
    for (const auto& mount : mounts)
    {
        MountPointsView::Mount paths;
        paths.set_source_path(mount.source_path());
        if (mount.target_paths_size() > 0)
            paths.set_target_path(mount.target_paths(0).target_path());
        shown.push_back(paths);
    }
    mounts_list = new MountPointsView{
        shown, true,
        [this](const MountPointsView::Mount& removed)
        {
            // Entries are matched by value, not position, so two mounts with the same source and
            // target are removed together. The size is tested before target_paths(0) is read,
            // because that index is invalid on an empty list.
            std::erase_if(mounts,
                          [&](const MountRequest& mount)
                          {
                              return mount.source_path() == removed.source_path() &&
                                     mount.target_paths_size() > 0 &&
                                     mount.target_paths(0).target_path() == removed.target_path();
                          });
            // The view is replaced once its button's click is over.
            QTimer::singleShot(0, this, [this] { rebuild_mounts(); });
        }};
    mounts_layout->addWidget(mounts_list);
}

// Hides the "Add mount" button so that one editor is open at a time, and sets adding_mount, which
// makes launch() include the unfinished mount.
void LaunchForm::open_mount_editor()
{
    adding_mount = true;
    add_mount->hide();
    const auto home = KvPlatform::instance().home_directory();
    // The home directory is offered as the source unless a mount already uses it. With home as the
    // source of the first mount, the second editor starts without a suggestion.
    const bool home_taken = std::any_of(
        mounts.begin(), mounts.end(),
        [&](const MountRequest& m) { return QString::fromStdString(m.source_path()) == home; });
    // Target paths already in use go to the editor, which gets them as a snapshot; the list stays
    // right because the editor closes as soon as a mount is added.
    QStringList taken;
    for (const auto& mount : mounts)
        if (mount.target_paths_size() > 0)
            taken << QString::fromStdString(mount.target_paths(0).target_path());
    editor = new EditableMountPoint{
        mount_form, home_taken ? std::nullopt : std::optional<QString>{home}, taken,
        [this](MountRequest mount)
        {
            mounts.push_back(std::move(mount));
            rebuild_mounts();
            close_mount_editor();
        },
        MountEditorServices::from(container.bridge(), KvPlatform::instance())};
    // The cast relies on the constructor having given editor_box a QVBoxLayout. Index 0 puts the
    // editor above the Save and Cancel buttons already in it.
    static_cast<QVBoxLayout*>(editor_box->layout())->insertWidget(0, editor);
    editor_box->show();

    QPointer<LaunchForm> self{this};
    // Scrolls down to the new editor. The delay gives the layout time to grow, because maximum()
    // read at once would still describe the page without the editor. No start value is set, so the
    // animation begins at the current scroll position.
    QTimer::singleShot(100, this,
                       [self]
                       {
                           if (!self)
                               return;
                           auto* bar = self->scroll->verticalScrollBar();
                           auto* animation = new QPropertyAnimation{bar, "value", bar};
                           animation->setDuration(200);
                           animation->setEasingCurve(QEasingCurve::InOutCubic);
                           animation->setEndValue(bar->maximum());
                           animation->start(QAbstractAnimation::DeleteWhenStopped);
                       });
}

// Used by Cancel and after a successful save, and harmless if no editor is open. Clearing the
// pointer at once keeps a second call from touching an editor that is already waiting for
// deletion.
void LaunchForm::close_mount_editor()
{
    adding_mount = false;
    if (editor)
    {
        // The editor leaves its form when it goes; it may be inside its own save.
        editor->hide();
        editor->deleteLater();
        editor = nullptr;
    }
    editor_box->hide();
    add_mount->show();
}

// Asks the daemon to make the named zones available. When the reply arrives, the launch buttons
// are updated and the success text is shown as a notification. The form may have been closed by
// then, hence the QPointer.
void LaunchForm::enable_zones(const QStringList& names, const QString& success)
{
    QPointer<LaunchForm> self{this};
    try
    {
        container.grpc_client()
            .zones_state(names, true)
            .on_value(
                [self, success](const std::optional<ZonesStateReply>&)
                {
                    if (!self)
                        return;
                    self->update_zone_availability();
                    self->container.notifications().add(make_success_notification(success));
                });
    }
    catch (const std::exception&)
    {
        // Without a daemon client nothing is sent; the availability stays as it was.
    }
}

// Starts the launch from what the form holds now. With configure_next the form stays open for
// another instance; otherwise it closes and the view moves to the new one.
void LaunchForm::launch(bool configure_next)
{
    if (!isVisible())
        return;
    // Both forms are validated before either is saved, so an invalid mount stops the launch before
    // the request or the mount list has changed.
    if (!form.validate())
        return;
    if (adding_mount && !mount_form.validate())
        return;
    // Saving the mount form runs the editor's callback, which appends the mount to the list. This
    // has to come before the list is copied below, or the mount being edited would be left out.
    if (adding_mount)
        mount_form.save();
    form.save();

    if (image.aliases().empty())
        return;
    // The first alias names the image in the request. The remote is set only if the image has one.
    request.set_image(image.aliases(0));
    if (!image.remote_name().empty())
        request.set_remote_name(image.remote_name());
    // The instance name is final only after form.save(), so it is filled in here. It goes into a
    // copy, because the form's own list may serve the next instance, which will have a different
    // name.
    auto launched_mounts = mounts;
    for (auto& mount : launched_mounts)
        if (mount.target_paths_size() > 0)
            mount.mutable_target_paths(0)->set_instance_name(request.instance_name());

    // The launch works on its own copies: later edits of the form do not reach it.
    const auto launched = request;
    initiate_launch_flow(container, launched, launched_mounts);

    if (configure_next)
        return;
    // The sidebar key is "vm-" plus the name, so an instance called "web" selects "vm-web". The
    // name comes from the launched copy, which also covers a blank field replaced by the hint.
    const auto instance = QString::fromStdString(launched.instance_name());
    if (close)
        close();
    container.set_sidebar_key(QStringLiteral("vm-") + instance);
}
} // namespace kestrovia::gui
