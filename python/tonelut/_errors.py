"""The module's messages as Python exceptions and warnings."""


class _Message:
    """A host message: ``identifier`` (``"component:area:name"``) and
    ``text``, shown as ``"<identifier>: <text>"``."""

    def __init__(self, identifier, text):
        super().__init__(identifier, text)
        self.identifier = identifier
        self.text = text

    def __str__(self):
        return f"{self.identifier}: {self.text}"


class Error(_Message, Exception):
    """An error raised by the module (or by its host) during a call.

    Attributes
    ----------
    identifier : str
        The message identifier, for example
        ``"pixkit:tonelut:outOfRangeElementsOfTransformArray"``.
    text : str
        The message shown to the user, as the module wrote it.
    hint : str or None
        What to pass instead, where the package can tell (a float32 curve,
        an integer table); shown after the text.
    """

    def __init__(self, identifier, text, hint=None):
        super().__init__(identifier, text)
        self.hint = hint

    def __str__(self):
        shown = super().__str__()
        return shown if self.hint is None else f"{shown} {self.hint}"

    def __reduce__(self):
        # Dask sends errors between processes; the hint goes with them.
        return type(self), (self.identifier, self.text, self.hint)


class ToneLutWarning(_Message, UserWarning):
    """A warning raised by the module during a call.

    Issued with :func:`warnings.warn` once the call has returned; like
    :class:`Error` it carries ``identifier`` and ``text``, and its message
    is ``"<identifier>: <text>"``.
    """
