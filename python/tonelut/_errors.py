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
        The message shown to the user.
    """


class ToneLutWarning(_Message, UserWarning):
    """A warning raised by the module during a call.

    Issued with :func:`warnings.warn` once the call has returned; like
    :class:`Error` it carries ``identifier`` and ``text``, and its message
    is ``"<identifier>: <text>"``.
    """
